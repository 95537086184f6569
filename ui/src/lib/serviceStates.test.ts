import { beforeEach, describe, expect, it, vi } from 'vitest';

// services_status_all answers when the test says so.
const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
vi.mock('./bridge', () => ({
  invoke: vi.fn(() => new Promise((resolve, reject) => pending.push({ resolve, reject }))),
}));
vi.mock('./log', () => ({ log: vi.fn() }));

import { BADGE, badgeFromServices } from '../shell/badge';
import { rowsOf, stateText } from '../pages/serviceRows';
import { readServiceStates, resetServiceStates, serviceStatesPushed, subscribeServiceStates } from './serviceStates';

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
