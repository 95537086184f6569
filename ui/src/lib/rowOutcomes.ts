// What the dependency rows must keep beyond one detection: a failed install or update stays with
// its reason until the user acts on it (even when the page is left and shown again while the run
// goes on), and a detection never overwrites what a newer check of the same package found.
import type { LocalCheck, LocalInstallResult } from './commands';
import type { DependencyRow } from './dependencies';
import { isNewerVersion } from './version';

/** A run that failed: an install (nothing installed), or an update that left `version` in place. */
export type FailedRun =
  | { kind: 'install'; errorMessage: string }
  | { kind: 'update'; errorMessage: string; version: string | undefined; offered: string | undefined };

/**
 * Why an update that the installer called a success did not bring the offered version, or null
 * when it did. `latestNow` is the registry's answer asked again after the update (null: none).
 */
export function updateShortfall(
  offered: string | undefined,
  result: Pick<LocalInstallResult, 'version'> | null | undefined,
  latestNow: string | null,
): string | null {
  const installed = result?.version ?? null;
  if (!offered) return installed ? null : '更新后未读到已安装的版本';
  if (!installed) return `未能更新到 ${offered}：更新后未读到已安装的版本`;
  if (!isNewerVersion(installed, offered)) return null;
  return latestNow === null
    ? `未能更新到 ${offered}：无法从 npm registry 获取新版本，仍为 ${installed}`
    : `未能更新到 ${offered}：安装的仍是 ${installed}`;
}

/**
 * The row as `failed` leaves it, or null when the row shows the failure is over (the package
 * was installed, or updated, since).
 */
export function withFailure<R extends DependencyRow>(row: R, failed: FailedRun): R | null {
  if (failed.kind === 'install') {
    if (row.status !== 'missing' && row.status !== 'error') return null;
    return { ...row, status: 'error', errorMessage: failed.errorMessage };
  }
  if (row.status !== 'installed' || row.version !== failed.version) return null;
  return { ...row, errorMessage: failed.errorMessage, latestVersion: row.latestVersion ?? failed.offered };
}

/** The row after a check of its package in the private prefix. */
export function checkedRow<R extends DependencyRow>(row: R, found: LocalCheck | null | undefined): R {
  if (found?.installed) {
    return {
      ...row,
      status: found.bundled ? 'bundled' : 'installed',
      version: found.version ?? undefined,
      binPath: found.binPath ?? undefined,
      errorMessage: undefined,
    };
  }
  return row.status === 'installing' || row.status === 'installed' || row.status === 'bundled'
    ? { ...row, status: 'missing', version: undefined, binPath: undefined }
    : row;
}

/** A check of one package, numbered in the order the checks were answered. */
export type Check = { seq: number; found: LocalCheck | null };

/**
 * The rows of a detection that began when the last check answered was `since`: a package
 * checked again after that (its install ended meanwhile) keeps that newer check.
 */
export function newestRows<R extends DependencyRow>(loaded: readonly R[], checks: ReadonlyMap<string, Check>, since: number): R[] {
  return loaded.map((row) => {
    const check = checks.get(row.name);
    if (!check || check.seq <= since) return row;
    // The check tells what is installed now; the registry's newer version, known only for a
    // package the detection found, is kept when the versions still differ.
    const next = checkedRow(row, check.found);
    return next.version && row.latestVersion && isNewerVersion(next.version, row.latestVersion) ? next : { ...next, latestVersion: undefined };
  });
}

// ---- failures kept beyond the page's life ----

const failures = new Map<string, FailedRun>();

export function rememberFailure(name: string, failed: FailedRun): void {
  failures.set(name, failed);
}

/** The user acted on the row (a new run, or a refresh): its failure is over. */
export function forgetFailure(name?: string): void {
  if (name === undefined) failures.clear();
  else failures.delete(name);
}

/** The rows with the failures still standing; a failure the rows show over is forgotten. */
export function withRememberedFailures<R extends DependencyRow>(rows: readonly R[]): R[] {
  return rows.map((row) => {
    const failed = failures.get(row.name);
    if (!failed || row.status === 'installing') return row;
    const shown = withFailure(row, failed);
    if (!shown) failures.delete(row.name);
    return shown ?? row;
  });
}
