// The services' states as last known: the one source of the header badge and of the client page's
// rows, so the two never tell different stories. The event service_status_change and every read
// of services_status_all land here; while anything shows the states, one watch keeps them fresh.
import { useEffect, useState } from 'react';
import { listen } from './bridge';
import { call, type ServiceInfoDto } from './commands';
import { log } from './log';

// Besides the event, the states are read once the event is listened to (the start's own event
// may have been sent before) and every few seconds (a service that dies sends no event).
export const SERVICE_POLL_MS = 5000;
export const SERVICE_STATUS_EVENT = 'service_status_change';

type Listener = (list: ServiceInfoDto[]) => void;

let latest: ServiceInfoDto[] | null = null;
// Counts the event lists and the reads started: a read answered after a newer list is stale.
let generation = 0;
const listeners = new Set<Listener>();

function publish(list: ServiceInfoDto[]): void {
  latest = list;
  for (const l of [...listeners]) l(list);
}

/** The last known list; null until the first event or read. */
export function currentServiceStates(): ServiceInfoDto[] | null {
  return latest;
}

/** Calls `listener` with every new list; answers the function that stops it. */
export function subscribeServiceStates(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** A list the back end pushed (the event): the newest there is. */
export function serviceStatesPushed(list: unknown): void {
  generation += 1;
  publish(Array.isArray(list) ? (list as ServiceInfoDto[]) : []);
}

/**
 * Reads the states anew; a failed read counts as no services. The answer is kept unless a newer
 * list arrived (or a newer read started) meanwhile. Resolves to the list known afterwards.
 */
export async function readServiceStates(): Promise<ServiceInfoDto[]> {
  const mine = ++generation;
  let list: ServiceInfoDto[];
  try {
    const answer = await call('services_status_all');
    list = Array.isArray(answer) ? answer : [];
  } catch (e) {
    log('Services', '读取服务状态失败', e);
    list = [];
  }
  if (mine === generation) publish(list);
  return latest ?? list;
}

let watchers = 0;
let unwatch: (() => void) | null = null;

/**
 * Keeps the states fresh while at least one caller watches: the event and one poll, however many
 * views show the states. Answers the function that ends this caller's watch.
 */
export function watchServiceStates(): () => void {
  watchers += 1;
  if (watchers === 1) {
    const read = () => void readServiceStates();
    const unlisten = listen<unknown>(SERVICE_STATUS_EVENT, serviceStatesPushed);
    void unlisten.then(read, read);
    const timer = setInterval(read, SERVICE_POLL_MS);
    unwatch = () => {
      clearInterval(timer);
      void unlisten.then(
        (stop) => stop(),
        () => undefined,
      );
    };
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    watchers -= 1;
    if (watchers === 0) {
      unwatch?.();
      unwatch = null;
    }
  };
}

/** The services' states for a view: the last known list (null before the first), kept fresh. */
export function useServiceStates(): ServiceInfoDto[] | null {
  const [list, setList] = useState<ServiceInfoDto[] | null>(currentServiceStates);
  useEffect(() => {
    const unsubscribe = subscribeServiceStates(setList);
    setList(currentServiceStates());
    const stop = watchServiceStates();
    return () => {
      unsubscribe();
      stop();
    };
  }, []);
  return list;
}

/** For tests: forget what is known. */
export function resetServiceStates(): void {
  latest = null;
  generation = 0;
  listeners.clear();
  unwatch?.();
  unwatch = null;
  watchers = 0;
}
