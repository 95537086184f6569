import { describe, expect, it } from 'vitest';
import { BADGE, badgeFromServices } from './badge';

const s = (...states: string[]) => states.map((state) => ({ state }));

describe('badgeFromServices', () => {
  it.each([
    [s(), 'stopped'],
    [s('Running', 'Running', 'Running', 'Running'), 'running'],
    [s('Running', 'Stopped'), 'busy'],
    [s('Stopped', 'Stopped'), 'stopped'],
    [s('Running', 'Starting'), 'starting'],
    [s('Stopping', 'Stopped'), 'starting'],
    [s('Running', 'Error', 'Starting'), 'error'],
    [s('running'), 'stopped'],
    [s('Running', 'Error("signal 15 (SIGTERM)")', 'Running', 'Running'), 'error'],
    [s('Stopped', 'Error("exit code 1")'), 'error'],
  ])('%j -> %s', (list, expected) => expect(badgeFromServices(list)).toBe(expected));

  it('shows busy with the success colour', () => {
    expect(BADGE.busy).toEqual({ color: 'success', text: '繁忙' });
  });
});
