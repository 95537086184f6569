// The installation of the dependencies, one flow for every view that offers it (the first-run
// wizard and the dependencies page): the rows, the latest step the program reported for each
// package, the installs into the private prefix and the Node.js download. The views keep only
// what they say about it.
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import { call, type LocalInstallResult } from './commands';
import type { DependencyRow } from './dependencies';
import { errorMessage } from './errors';
import { listenInstallProgress, type InstallProgressEvent } from './installProgress';
import { log } from './log';

export type RowPatch = (name: string, patch: Partial<DependencyRow>) => void;

export type PackagesHooks = {
  patch: RowPatch;
  /** Called as each package's turn comes, before anything is sent for it. */
  starting?: (row: DependencyRow, index: number) => void;
  /**
   * A package that could not be installed: the install's own error text, or the message of the
   * command that failed (`thrown`). Answers whether to go on with the next package.
   */
  failed: (row: DependencyRow, text: string, thrown: boolean) => boolean;
  /** False once the view is gone: nothing more is sent then. */
  alive?: () => boolean;
};

/**
 * Installs the packages into the private prefix one after another, after preparing the prefix
 * once; a package found installed meanwhile is only taken as it is. Each row goes from installing
 * to installed, or to whatever `failed` makes of it. Rejects only when the prefix cannot be
 * prepared; resolves to true when every package had its turn.
 */
export async function installPackages(pending: readonly DependencyRow[], on: PackagesHooks): Promise<boolean> {
  await call('dependency_local_env_init');
  for (let i = 0; i < pending.length; i++) {
    const row = pending[i];
    if (on.alive && !on.alive()) return false;
    on.starting?.(row, i);
    on.patch(row.name, { status: 'installing', errorMessage: undefined });
    let text: string;
    let thrown = false;
    try {
      const now = await call('dependency_local_check', { packageName: row.name });
      if (now?.installed) {
        on.patch(row.name, { status: 'installed', version: now.version ?? undefined, binPath: now.binPath ?? undefined });
        continue;
      }
      const result = await call('dependency_local_install', { packageName: row.name });
      if (result?.success) {
        on.patch(row.name, { status: 'installed', version: result.version ?? undefined, binPath: result.binPath ?? undefined });
        continue;
      }
      text = result?.error ?? '';
    } catch (e) {
      text = errorMessage(e);
      thrown = true;
    }
    if (!on.failed(row, text, thrown)) return false;
  }
  return true;
}

/** One package installed over whatever is there (a first install or an update). Rejects when a command failed. */
export async function installPackage(name: string): Promise<LocalInstallResult> {
  await call('dependency_local_env_init');
  return call('dependency_local_install', { packageName: name });
}

export type DependencyInstall<R extends DependencyRow> = {
  rows: R[];
  setRows: Dispatch<SetStateAction<R[]>>;
  /** Changes one row; nothing once the view is gone. */
  patchRow: RowPatch;
  /** The latest step the program reported, by package name. */
  steps: Record<string, InstallProgressEvent>;
  forgetStep: (name: string) => void;
  /** True while the view is shown. */
  live: MutableRefObject<boolean>;
  /** installPackages on these rows, each package's earlier step forgotten as its turn comes. */
  installEach: (pending: readonly R[], on: Omit<PackagesHooks, 'patch'>) => Promise<boolean>;
  /** Node.js downloaded from the mirror into the user's folder; its bytes arrive as steps of "nodejs". */
  downloadNode: () => Promise<void>;
};

/** The dependency rows of a view with their install flow; `owner` names the view in the log. */
export function useDependencyInstall<R extends DependencyRow = DependencyRow>(owner: string): DependencyInstall<R> {
  const [rows, setRows] = useState<R[]>([]);
  const [steps, setSteps] = useState<Record<string, InstallProgressEvent>>({});
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    let stop: (() => void) | null = null;
    let subscribed = true;
    listenInstallProgress((e) => {
      if (live.current) setSteps((old) => ({ ...old, [e.packageName]: e }));
    })
      .then((unlisten) => {
        if (subscribed) stop = unlisten;
        else unlisten();
      })
      .catch((e) => log(owner, '订阅安装进度失败', e));
    return () => {
      live.current = false;
      subscribed = false;
      stop?.();
    };
  }, [owner]);

  const forgetStep = useCallback(
    (name: string) =>
      setSteps((old) => {
        if (!(name in old)) return old;
        const next = { ...old };
        delete next[name];
        return next;
      }),
    [],
  );

  const patchRow = useCallback<RowPatch>((name, patch) => {
    if (!live.current) return;
    setRows((list) => list.map((r) => (r.name === name ? { ...r, ...patch } : r)));
  }, []);

  const installEach = useCallback<DependencyInstall<R>['installEach']>(
    (pending, on) =>
      installPackages(pending, {
        ...on,
        patch: patchRow,
        starting: (row, index) => {
          forgetStep(row.name);
          on.starting?.(row, index);
        },
      }),
    [forgetStep, patchRow],
  );

  const downloadNode = useCallback(async () => {
    forgetStep('nodejs');
    await call('dependency_install', { name: 'nodejs' });
  }, [forgetStep]);

  return { rows, setRows, patchRow, steps, forgetStep, live, installEach, downloadNode };
}
