// The page's side of the program: window.brelm, installed by the program before any page script.

export type UpdateInfo = { version: string; body?: string; date?: string };
export type UpdateProgressEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

type EventEnvelope<T> = { event: string; payload: T };

interface BrelmBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  event: {
    listen<T>(event: string, handler: (e: EventEnvelope<T>) => void): Promise<() => void>;
  };
  app: { getName(): Promise<string>; getVersion(): Promise<string>; takeProgramStart(): Promise<boolean> };
  opener: { openUrl(url: string): Promise<void> };
  process: { restart(): Promise<void>; exit(code?: number): Promise<void> };
  updater: {
    check(): Promise<{
      available: boolean;
      configured?: boolean;
      version?: string;
      notes?: string;
      date?: string;
      installing?: { version?: string; downloaded?: number; total?: number };
      installed?: { version?: string };
    } | null>;
    downloadAndInstall(onProgress?: (p: { downloaded: number; total: number }) => void): Promise<unknown>;
  };
}

declare global {
  interface Window {
    brelm?: BrelmBridge;
  }
}

function bridge(): BrelmBridge {
  const b = window.brelm;
  if (!b) throw new Error('the command channel is not available');
  return b;
}

/** What a call rejected with, as an Error (a text or anything else becomes its message). */
export function asError(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : String(e));
}

/** Calls a back-end command; a failure rejects with Error(message as the back end sent it). */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (e) {
    throw asError(e);
  }
}

/** Listens to a back-end event; resolves to the function that stops listening. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridge().event.listen<T>(event, (e) => handler(e.payload));
}

export async function openUrl(url: string): Promise<void> {
  try {
    await bridge().opener.openUrl(url);
  } catch (e) {
    throw asError(e);
  }
}

export function appName(): Promise<string> {
  return bridge().app.getName();
}

export function appVersion(): Promise<string> {
  return bridge().app.getVersion();
}

/**
 * True for the page the program loads at its start, false for a page loaded again later (after
 * its web process died): the start-up steps that change the services are the program's, once.
 * A channel that cannot answer counts as a page loaded again, so that the services are left alone.
 */
export async function takeProgramStart(): Promise<boolean> {
  try {
    return (await bridge().app.takeProgramStart()) === true;
  } catch {
    return false;
  }
}

/** The program carries no update key: nothing can be verified, so nothing is offered. */
export const UPDATES_NOT_SET_UP = 'not-set-up';

/**
 * An installation the program runs or has finished for an earlier page (a page loaded anew since):
 * the download under way, or the version in place that waits for the program's restart.
 */
export type UpdatePending =
  | { pending: 'installing'; version: string; downloaded: number; total: number }
  | { pending: 'installed'; version: string };

/** The offered update, null when there is none, UPDATES_NOT_SET_UP, or an installation pending. */
export async function updaterCheck(): Promise<UpdateInfo | UpdatePending | null | typeof UPDATES_NOT_SET_UP> {
  const found = await bridge().updater.check();
  if (found && found.configured === false) return UPDATES_NOT_SET_UP;
  if (found?.installed) return { pending: 'installed', version: found.installed.version ?? '' };
  if (found?.installing) {
    return {
      pending: 'installing',
      version: found.installing.version ?? '',
      downloaded: found.installing.downloaded ?? 0,
      total: found.installing.total ?? 0,
    };
  }
  if (!found || !found.available || !found.version) return null;
  return { version: found.version, body: found.notes || undefined, date: found.date || undefined };
}

/** The end of an installation as the program announces it: the version in place, or the failure. */
export type UpdateEnd = { version?: string; error?: string };
export const UPDATE_PROGRESS_EVENT = 'brelm://update-progress';
export const UPDATE_END_EVENT = 'brelm://update-end';

/** Downloads and installs the offered update, reporting progress the way the update dialog counts it. */
export async function updaterDownloadAndInstall(onEvent: (e: UpdateProgressEvent) => void): Promise<void> {
  let started = false;
  let seen = 0;
  let finished = false;
  try {
    await bridge().updater.downloadAndInstall((p) => {
      if (!started) {
        started = true;
        onEvent({ event: 'Started', data: { contentLength: p.total || undefined } });
      }
      const chunk = p.downloaded - seen;
      seen = p.downloaded;
      if (chunk > 0) onEvent({ event: 'Progress', data: { chunkLength: chunk } });
      // The program installs right after the last byte: say so while it does.
      if (!finished && p.total > 0 && p.downloaded >= p.total) {
        finished = true;
        onEvent({ event: 'Finished' });
      }
    });
  } catch (e) {
    throw asError(e);
  }
  if (!started) onEvent({ event: 'Started', data: {} });
  if (!finished) onEvent({ event: 'Finished' });
}

export async function restartApp(): Promise<void> {
  await bridge().process.restart();
}
