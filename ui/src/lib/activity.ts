// What the program is doing for the page (installs, restarts and stops of all services), as last
// known. A page is left and shown again, or loaded anew after its web process died, while such
// work goes on: the program keeps the list and this module keeps the page's copy of it, beyond
// any one page's life, so that no page offers a second install or edits the settings under a
// restart. The page's own runs (an install of every package, with pauses between the packages)
// count here too.
import { useEffect, useState } from 'react';
import { listen } from './bridge';
import { call } from './commands';
import { log } from './log';

export const ACTIVITY_EVENT = 'activity_change';

export type WorkEntry = { id: number; kind: string; command: string; name: string | null };
/** The program's list; the generation grows with every change. */
export type WorkList = { generation: number; entries: WorkEntry[] };
/** The program's list (null until known) and the runs of this page under way. */
export type Activity = { list: WorkList | null; pageRuns: number };

function asEntry(v: unknown): WorkEntry | null {
  if (!v || typeof v !== 'object') return null;
  const e = v as Record<string, unknown>;
  if (typeof e.kind !== 'string') return null;
  return {
    id: typeof e.id === 'number' ? e.id : 0,
    kind: e.kind,
    command: typeof e.command === 'string' ? e.command : '',
    name: typeof e.name === 'string' ? e.name : null,
  };
}

/** `next` (an answer or an event) when it is a list newer than `known`; `known` otherwise. */
export function newerWork(known: WorkList | null, next: unknown): WorkList | null {
  if (!next || typeof next !== 'object') return known;
  const n = next as Record<string, unknown>;
  if (typeof n.generation !== 'number' || !Array.isArray(n.entries)) return known;
  if (known && n.generation <= known.generation) return known;
  const entries = n.entries.map(asEntry).filter((e): e is WorkEntry => e !== null);
  return { generation: n.generation, entries };
}

/** The names being installed; an install that names nothing (all at once) stands as '*'. */
export function installsUnderWay(list: WorkList | null): string[] {
  if (!list) return [];
  return list.entries.filter((e) => e.kind === 'install').map((e) => e.name ?? '*');
}

/** Whether a restart of all services runs (or waits for its turn). */
export function restartUnderWay(list: WorkList | null): boolean {
  return !!list && list.entries.some((e) => e.kind === 'restart_all');
}

/** The operation on all services that runs (or waits for its turn), the newest first; null when none. */
export function servicesWorkUnderWay(list: WorkList | null): 'restart_all' | 'stop_all' | null {
  const ops = list?.entries.filter((e) => e.kind === 'restart_all' || e.kind === 'stop_all') ?? [];
  return ops.length > 0 ? (ops[ops.length - 1].kind as 'restart_all' | 'stop_all') : null;
}

/** The names installed in `before` that `after` no longer lists. */
export function installsEnded(before: readonly string[], after: readonly string[]): string[] {
  return [...new Set(before.filter((n) => !after.includes(n)))];
}

// ---- the page's copy ----

let current: Activity = { list: null, pageRuns: 0 };
const listeners = new Set<(a: Activity) => void>();

function publish(next: Activity): void {
  if (next.list === current.list && next.pageRuns === current.pageRuns) return;
  current = next;
  for (const l of [...listeners]) l(current);
}

/** A list from the program (its event or its answer); an older one than known is ignored. */
export function workReported(next: unknown): void {
  publish({ ...current, list: newerWork(current.list, next) });
}

export function currentActivity(): Activity {
  return current;
}

/** Counts a run of this page until the answered function is called (once). */
export function beginPageRun(): () => void {
  publish({ ...current, pageRuns: current.pageRuns + 1 });
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    publish({ ...current, pageRuns: Math.max(0, current.pageRuns - 1) });
  };
}

let watching: Promise<void> | null = null;

/**
 * Listens to the program's list for the page's life, and asks for it once listening (a change
 * before that is in the answer). Once only; later calls answer the same promise.
 */
export function watchActivity(): Promise<void> {
  if (!watching) {
    watching = (async () => {
      try {
        await listen<unknown>(ACTIVITY_EVENT, workReported);
      } catch (e) {
        log('Activity', '订阅后台任务失败', e);
      }
      try {
        workReported(await call('activity_list'));
      } catch (e) {
        // Unknown counts as nothing under way: the page must not wait for good.
        log('Activity', '读取后台任务失败', e);
        workReported({ generation: 0, entries: [] });
      }
    })();
  }
  return watching;
}

/**
 * Calls `listener` with the activity now and at each change, as the change comes (before any
 * answer that follows it), until the answered function is called; starts the watch.
 */
export function followActivity(listener: (a: Activity) => void): () => void {
  listeners.add(listener);
  listener(current);
  void watchActivity();
  return () => {
    listeners.delete(listener);
  };
}

/** The activity as it changes; starts the watch. */
export function useActivity(): Activity {
  const [activity, setActivity] = useState<Activity>(current);
  useEffect(() => followActivity(setActivity), []);
  return activity;
}
