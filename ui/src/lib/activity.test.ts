import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./bridge')>()),
  invoke: vi.fn(async () => ({ generation: 0, entries: [] })),
  listen: vi.fn(async () => () => undefined),
}));

import {
  beginPageRun,
  currentActivity,
  installsEnded,
  installsUnderWay,
  newerWork,
  restartUnderWay,
  servicesWorkUnderWay,
  workReported,
  type WorkList,
} from './activity';

const install = (id: number, name: string | null) => ({ id, kind: 'install', command: 'dependency_local_install', name });
const restart = (id: number) => ({ id, kind: 'restart_all', command: 'services_restart_all', name: null });
const stop = (id: number) => ({ id, kind: 'stop_all', command: 'services_stop_all', name: null });
const list = (generation: number, ...entries: ReturnType<typeof install>[]): WorkList => ({ generation, entries });

describe('the program\'s list of work under way', () => {
  it.each([
    // What the page knew, what came (an answer or an event): what it knows afterwards.
    ['nothing known, a list', null, list(1, install(1, 'brelmcode')), list(1, install(1, 'brelmcode'))],
    ['a newer list', list(1, install(1, 'brelmcode')), list(2), list(2)],
    // An answer sent before an event that came first is older: it is not taken.
    ['an older list', list(3), list(2, install(1, 'brelmcode')), list(3)],
    ['the same generation', list(2), list(2, install(1, 'x')), list(2)],
    ['not a list', list(1), 'nonsense', list(1)],
    ['entries without a kind are left out', null, { generation: 1, entries: [{ id: 1 }, install(2, 'a')] }, list(1, install(2, 'a'))],
  ])('%s', (_name, known, next, expected) => {
    expect(newerWork(known, next)).toEqual(expected);
  });

  it.each([
    [null, [], false],
    [list(1), [], false],
    [list(2, install(1, 'brelmcode'), restart(2)), ['brelmcode'], true],
    [list(3, install(1, null)), ['*'], false],
  ])('%j: installs %j, restart %s', (l, installs, restarting) => {
    expect(installsUnderWay(l)).toEqual(installs);
    expect(restartUnderWay(l)).toBe(restarting);
  });

  // A page shown again during a start or stop of all services shows it running.
  it.each([
    [null, null],
    [list(1, install(1, 'brelmcode')), null],
    [list(2, restart(1)), 'restart_all'],
    [list(3, stop(1)), 'stop_all'],
    [list(4, restart(1), stop(2)), 'stop_all'],
    [list(5, stop(1), restart(2)), 'restart_all'],
  ])('%j: %s under way', (l, expected) => {
    expect(servicesWorkUnderWay(l)).toBe(expected);
  });

  it.each([
    [['a', 'b'], ['b'], ['a']],
    [['a'], ['a', 'c'], []],
    [[], [], []],
    [['a', 'a'], [], ['a']],
  ])('installs %j then %j: %j ended', (before, after, ended) => {
    expect(installsEnded(before, after)).toEqual(ended);
  });
});

describe('the page\'s copy', () => {
  beforeEach(() => workReported({ generation: 1000, entries: [] }));

  it('counts the page\'s own runs until each ends, once', () => {
    const first = beginPageRun();
    const second = beginPageRun();
    expect(currentActivity().pageRuns).toBe(2);
    first();
    first();
    expect(currentActivity().pageRuns).toBe(1);
    second();
    expect(currentActivity().pageRuns).toBe(0);
  });

  it('keeps the newest list whatever order the answers and events come in', () => {
    workReported(list(1002, install(1, 'brelmcode')));
    workReported(list(1001));
    expect(installsUnderWay(currentActivity().list)).toEqual(['brelmcode']);
    workReported(list(1003));
    expect(installsUnderWay(currentActivity().list)).toEqual([]);
  });
});
