// The installer page's flow as a state machine: what it shows (`state`), what it does next (`job`,
// run by the page and answered with an event), and the once-only marks that keep a failing
// automatic install from looping until the user asks again. Installs run in the program beyond
// the page's life (the page may be loaded anew while one runs): before it starts one, the page
// follows whatever install the program still runs to its end and looks again, so that no package
// is ever installed twice at once.
import { DEPENDENCY_CATALOGUE, type DependencyRow } from '../lib/dependencies';
import { isReady } from './common';

export type DepsState =
  | 'checking'
  | 'node-installing'
  | 'node-downloading'
  | 'uv-installing'
  | 'ready'
  | 'installing'
  | 'completed'
  | 'error'
  | 'node-install-failed'
  | 'uv-install-failed'
  | 'system-deps-missing';

export type Runtime = 'node' | 'uv';

/** The work a state starts; a new object for every start, so that each runs once. */
export type DepsJob =
  | { kind: 'detect' }
  | { kind: 'auto-install'; runtime: Runtime }
  | { kind: 'download-node' }
  | { kind: 'install'; pending: DependencyRow[] }
  | { kind: 'hand-over' };

export type DepsModel = {
  state: DepsState;
  job: DepsJob | null;
  /** Each automatic install, and the project install, at most once until a button clears its mark. */
  tried: { node: boolean; uv: boolean; project: boolean };
  /** The npm rows of the last detection, which the project install works through. */
  npmRows: DependencyRow[];
  progress: number;
  /** The display name of the package being installed. */
  current: string;
  /** The package whose latest reported step is shown. */
  stepPackage: string;
  /** The failure the "error" view names. */
  error: string;
  /** Why an automatic install failed, for the runtime's failure view. */
  runtimeError: Record<Runtime, string>;
  /** The program said it carries no Node.js of its own: only a download can bring one. */
  noPackagedNode: boolean;
  /** The installs the program runs, as last reported (null until it answered). */
  underWay: readonly string[] | null;
  /** The installs the page waits for (started before it was loaded); none when it runs its own. */
  following: readonly string[];
};

// The program's answer to the automatic install when it carries no Node.js.
const NO_PACKAGED_NODE = 'Node.js 资源文件未找到';

export type DepsEvent =
  | { type: 'detected'; rows: DependencyRow[] }
  | { type: 'detection-failed' }
  | { type: 'runtime-ready' }
  | { type: 'runtime-failed'; runtime: Runtime; text: string }
  | { type: 'package-starting'; row: DependencyRow; index: number; count: number }
  | { type: 'install-failed'; text: string }
  | { type: 'installed' }
  // The program's list of installs under way changed (null: not known).
  | { type: 'work'; installs: readonly string[] | null }
  // The buttons of the failure views.
  | { type: 'recheck' }
  | { type: 'retry' }
  | { type: 'download-node' };

export const initialDepsModel: DepsModel = {
  state: 'checking',
  job: { kind: 'detect' },
  tried: { node: false, uv: false, project: false },
  npmRows: [],
  progress: 0,
  current: '',
  stepPackage: '',
  error: '',
  runtimeError: { node: '', uv: '' },
  noPackagedNode: false,
  underWay: null,
  following: [],
};

const checking = (m: DepsModel, tried: DepsModel['tried'] = m.tried): DepsModel => ({
  ...m,
  state: 'checking',
  job: { kind: 'detect' },
  tried,
});

const autoInstall = (m: DepsModel, runtime: Runtime): DepsModel => ({
  ...m,
  state: runtime === 'node' ? 'node-installing' : 'uv-installing',
  job: { kind: 'auto-install', runtime },
  tried: { ...m.tried, [runtime]: true },
});

const installProject = (m: DepsModel): DepsModel => ({
  ...m,
  state: 'installing',
  job: { kind: 'install', pending: m.npmRows.filter((r) => !isReady(r.status)) },
  tried: { ...m.tried, project: true },
  progress: 0,
  error: '',
  current: '',
});

const completed = (m: DepsModel): DepsModel => ({ ...m, state: 'completed', job: { kind: 'hand-over' }, progress: 100 });

const npmNames = new Set(DEPENDENCY_CATALOGUE.filter((r) => r.type === 'npm-local').map((r) => r.name));

// Waits for the installs the program runs (or for word of what it runs) and shows them as the
// page's own: a Node.js download as one, a package as its turn in the install. Nothing is started.
function follow(m: DepsModel): DepsModel {
  const installs = m.underWay ?? [];
  const base = { ...m, job: null, following: installs.length > 0 ? installs : ['*'] };
  if (installs.includes('nodejs')) return { ...base, state: 'node-downloading', stepPackage: 'nodejs' };
  const name = installs.find((n) => npmNames.has(n)) ?? '';
  const row = DEPENDENCY_CATALOGUE.find((r) => r.name === name);
  const ready = m.npmRows.filter((r) => isReady(r.status)).length;
  return {
    ...base,
    state: 'installing',
    current: row?.displayName ?? '',
    stepPackage: name,
    progress: m.npmRows.length > 0 ? Math.round((ready / m.npmRows.length) * 100) : 0,
    error: '',
  };
}

const busyElsewhere = (m: DepsModel) => m.underWay === null || m.underWay.length > 0;

// `start` unless the program still runs an install: that one is followed to its end first. A
// button that asked for an install clears its mark (`clear`) as it is followed, so that the look
// after it starts the install still wanted rather than stop at a view without a button.
const startOrFollow = (
  m: DepsModel,
  start: (m: DepsModel) => DepsModel,
  clear: Partial<DepsModel['tried']> = {},
): DepsModel => (busyElsewhere(m) ? follow({ ...m, tried: { ...m.tried, ...clear } }) : start(m));

// A runtime that is missing or too old is installed automatically once; after that the page asks
// the user for it.
function afterDetection(m: DepsModel, rows: DependencyRow[]): DepsModel {
  const next = { ...m, job: null, npmRows: rows.filter((r) => r.type === 'npm-local') };
  for (const [name, runtime] of [['nodejs', 'node'], ['uv', 'uv']] as const) {
    if (rows.find((r) => r.name === name)?.status !== 'installed') {
      if (next.tried[runtime]) return { ...next, state: 'system-deps-missing' };
      return startOrFollow(next, (n) => autoInstall(n, runtime));
    }
  }
  if (rows.every((r) => isReady(r.status))) return completed(next);
  return next.tried.project ? { ...next, state: 'ready' } : startOrFollow(next, installProject);
}

export function depsReducer(m: DepsModel, e: DepsEvent): DepsModel {
  switch (e.type) {
    case 'detected':
      return m.state === 'checking' ? afterDetection(m, e.rows) : m;
    case 'detection-failed':
      return { ...m, state: 'error', job: null, error: '检测依赖失败' };
    case 'runtime-ready':
      return checking(m);
    case 'runtime-failed':
      return {
        ...m,
        state: e.runtime === 'node' ? 'node-install-failed' : 'uv-install-failed',
        job: null,
        runtimeError: { ...m.runtimeError, [e.runtime]: e.text },
        // A failed download says nothing about the packaged copy.
        noPackagedNode: m.state === 'node-installing' ? e.text.startsWith(NO_PACKAGED_NODE) : m.noPackagedNode,
      };
    case 'package-starting':
      return {
        ...m,
        current: e.row.displayName,
        stepPackage: e.row.name,
        progress: Math.round((e.index / e.count) * 100),
      };
    case 'install-failed':
      return { ...m, state: 'error', job: null, error: e.text };
    case 'installed':
      return completed(m);
    case 'work': {
      const next = { ...m, underWay: e.installs };
      if (m.following.length === 0 || e.installs === null) return next;
      // What was followed has ended: look again, and go on from what is there now.
      return e.installs.length === 0 ? checking({ ...next, following: [] }) : follow(next);
    }
    case 'recheck':
      switch (m.state) {
        case 'node-install-failed':
          return checking(m, { ...m.tried, node: false });
        case 'uv-install-failed':
          return checking(m, { ...m.tried, uv: false });
        case 'error':
          return checking(m, { ...m.tried, project: false });
        case 'system-deps-missing':
          return checking(m, { node: false, uv: false, project: false });
        default:
          return m;
      }
    case 'retry':
      if (m.state === 'node-install-failed') return startOrFollow(m, (n) => autoInstall(n, 'node'), { node: false });
      if (m.state === 'uv-install-failed') return startOrFollow(m, (n) => autoInstall(n, 'uv'), { uv: false });
      if (m.state === 'error') return startOrFollow(m, installProject, { project: false });
      return m;
    case 'download-node':
      return m.state === 'node-install-failed'
        ? startOrFollow(
            m,
            (n) => ({ ...n, state: 'node-downloading', job: { kind: 'download-node' }, stepPackage: 'nodejs' }),
            { node: false },
          )
        : m;
  }
}
