// The services' states as last known: the one source of the header badge and of the client page's
// rows, so the two never tell different stories. The event service_status_change and every read
// of services_status_all land here.
import { invoke } from './bridge';
import { log } from './log';
import type { ServiceInfoDto } from './services';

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
    const answer = await invoke<ServiceInfoDto[]>('services_status_all');
    list = Array.isArray(answer) ? answer : [];
  } catch (e) {
    log('Services', '读取服务状态失败', e);
    list = [];
  }
  if (mine === generation) publish(list);
  return latest ?? list;
}

/** For tests: forget what is known. */
export function resetServiceStates(): void {
  latest = null;
  generation = 0;
  listeners.clear();
}
