import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// services_status_all answers when the test says so.
const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
// The event's listeners, as the page registered them; each registration's end is counted.
const heard: Array<(payload: unknown) => void> = [];
let unlistened = 0;
vi.mock('./bridge', () => ({
  invoke: vi.fn(() => new Promise((resolve, reject) => pending.push({ resolve, reject }))),
  listen: vi.fn(async (_event: string, handler: (payload: unknown) => void) => {
    heard.push(handler);
    return () => {
      unlistened += 1;
    };
  }),
}));
vi.mock('./log', () => ({ log: vi.fn() }));

import { BADGE, badgeFromServices } from '../shell/badge';
import { rowsOf, stateText } from '../pages/serviceRows';
import {
  SERVICE_POLL_MS,
  currentServiceStates,
  readServiceStates,
  resetServiceStates,
  serviceStatesPushed,
  subscribeServiceStates,
  watchServiceStates,
} from './serviceStates';

const s = (...states: string[]) => states.map((state, i) => ({ service_type: `S${i}`, state, pid: null }));

describe('one list for the badge and the rows', () => {
  beforeEach(() => {
    pending.length = 0;
    resetServiceStates();
  });

  it('hands every read and every event to all who show the states', async () => {
    const badge: string[] = [];
    const rows: string[][] = [];
    subscribeServiceStates((list) => badge.push(badgeFromServices(list)));
    subscribeServiceStates((list) => rows.push(rowsOf(list).map((r) => stateText(r.state))));

    const read = readServiceStates();
    pending[0].resolve(s('Running', 'Starting'));
    await read;
    serviceStatesPushed(s('Running', 'Running'));
    const failed = readServiceStates();
    pending[1].reject(new Error('gone'));
    await failed;

    expect(badge).toEqual(['starting', 'running', 'stopped']);
    expect(rows).toEqual([['运行中', '启动中'], ['运行中', '运行中'], []]);
  });

  it('drops a read answered after a newer list', async () => {
    const seen: string[] = [];
    subscribeServiceStates((list) => seen.push(badgeFromServices(list)));
    const older = readServiceStates();
    serviceStatesPushed(s('Error("signal 15 (SIGTERM)")'));
    pending[0].resolve(s('Running'));
    expect(badgeFromServices(await older)).toBe('error');

    const first = readServiceStates();
    const second = readServiceStates();
    pending[2].resolve(s('Running'));
    pending[1].resolve(s('Stopped'));
    await Promise.all([first, second]);
    expect(seen).toEqual(['error', 'running']);
  });

  // What the badge says for a list, a row of that list says too.
  it.each([
    [s('Running', 'Error("signal 15 (SIGTERM)")'), '错误（被信号 15 终止）'],
    [s('Stopped', 'Error("exit code 3")'), '错误（退出码 3）'],
    [s('Running', 'Error("port taken")'), '错误：port taken'],
    [s('Running', 'Starting', 'Stopped'), '启动中'],
    [s('Stopping', 'Stopped'), '停止中'],
    [s('Running', 'Running'), '运行中'],
    [s('Stopped', 'Stopped'), '已停止'],
  ])('%j: the badge and a row agree', (list, rowText) => {
    const badge = BADGE[badgeFromServices(list)].text;
    const texts = rowsOf(list).map((r) => stateText(r.state));
    expect(texts).toContain(rowText);
    expect(rowText.startsWith(badge) || (badge === '启动中' && rowText === '停止中')).toBe(true);
  });
});

describe('one watch of the states however many views show them', () => {
  beforeEach(() => {
    pending.length = 0;
    heard.length = 0;
    unlistened = 0;
    resetServiceStates();
    vi.useFakeTimers();
  });
  afterEach(() => {
    resetServiceStates();
    vi.useRealTimers();
  });

  it('listens once, reads once it listens, polls once, and ends with the last view', async () => {
    const badge = watchServiceStates();
    const rows = watchServiceStates();
    await vi.advanceTimersByTimeAsync(0);
    expect(heard).toHaveLength(1);
    // The read that follows the listening: the start's own event may have come before it.
    expect(pending).toHaveLength(1);
    pending[0].resolve(s('Running'));
    await vi.advanceTimersByTimeAsync(SERVICE_POLL_MS);
    expect(pending).toHaveLength(2);
    heard[0](s('Stopped'));
    expect(currentServiceStates()).toEqual(s('Stopped'));

    rows();
    rows();
    await vi.advanceTimersByTimeAsync(SERVICE_POLL_MS);
    expect(pending).toHaveLength(3);
    expect(unlistened).toBe(0);
    badge();
    await vi.advanceTimersByTimeAsync(SERVICE_POLL_MS * 3);
    expect(pending).toHaveLength(3);
    expect(unlistened).toBe(1);

    // A view shown again starts a watch of its own.
    const again = watchServiceStates();
    await vi.advanceTimersByTimeAsync(0);
    expect(heard).toHaveLength(2);
    expect(pending).toHaveLength(4);
    again();
  });
});
