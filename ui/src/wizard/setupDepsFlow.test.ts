import { describe, expect, it } from 'vitest';

import { DEPENDENCY_CATALOGUE, type DependencyRow, type DependencyStatus } from '../lib/dependencies';
import { depsReducer, initialDepsModel, type DepsEvent, type DepsModel } from './setupDepsFlow';

// The catalogue as detected: every row installed, except those named.
function detected(statuses: Record<string, DependencyStatus> = {}): DepsEvent {
  const rows: DependencyRow[] = DEPENDENCY_CATALOGUE.map((r) => ({ ...r, status: statuses[r.name] ?? 'installed' }));
  return { type: 'detected', rows };
}
const nodeMissing = detected({ nodejs: 'missing' });
const uvMissing = detected({ uv: 'missing' });
const packageMissing = detected({ brelmcode: 'missing', 'claude-code-acp-ts': 'bundled' });
const nodeFailed: DepsEvent = { type: 'runtime-failed', runtime: 'node', text: 'Node.js 资源文件未找到: /x' };

const work = (...installs: string[]): DepsEvent => ({ type: 'work', installs });
const unknownWork: DepsEvent = { type: 'work', installs: null };
const retry: DepsEvent = { type: 'retry' };
const failedInstall: DepsEvent[] = [packageMissing, { type: 'install-failed', text: 'x' }];
const uvFailed: DepsEvent = { type: 'runtime-failed', runtime: 'uv', text: 'uv 自动安装失败' };

// From a page that knows the program runs no install.
function run(events: DepsEvent[]): DepsModel {
  return events.reduce(depsReducer, depsReducer(initialDepsModel, work()));
}

// Where each sequence of outcomes and clicks leaves the page: its state, the work it starts next
// and its once-only marks (node, uv, project).
describe('the installer page flow', () => {
  it.each<[string, DepsEvent[], string, string | null, string]>([
    ['everything ready completes and hands over', [detected()], 'completed', 'hand-over', '---'],
    ['a missing Node.js is installed automatically', [nodeMissing], 'node-installing', 'auto-install', 'N--'],
    ['an outdated Node.js too', [detected({ nodejs: 'outdated' })], 'node-installing', 'auto-install', 'N--'],
    ['Node.js before uv', [detected({ nodejs: 'missing', uv: 'missing' })], 'node-installing', 'auto-install', 'N--'],
    ['a missing uv next', [uvMissing], 'uv-installing', 'auto-install', '-U-'],
    ['an installed runtime leads into a new detection', [nodeMissing, { type: 'runtime-ready' }], 'checking', 'detect', 'N--'],
    ['a failed install waits for the user', [nodeMissing, nodeFailed], 'node-install-failed', null, 'N--'],
    ['still missing after its install: the user installs it', [nodeMissing, { type: 'runtime-ready' }, nodeMissing], 'system-deps-missing', null, 'N--'],
    ['刷新检测 clears the mark, so it is tried again', [nodeMissing, nodeFailed, { type: 'recheck' }, nodeMissing], 'node-installing', 'auto-install', 'N--'],
    ['重试自动安装 tries at once', [nodeMissing, nodeFailed, { type: 'retry' }], 'node-installing', 'auto-install', 'N--'],
    ['下载安装 Node.js downloads it', [nodeMissing, nodeFailed, { type: 'download-node' }], 'node-downloading', 'download-node', 'N--'],
    ['a downloaded Node.js leads into a new detection', [nodeMissing, nodeFailed, { type: 'download-node' }, { type: 'runtime-ready' }], 'checking', 'detect', 'N--'],
    ['a failed uv install, then 刷新检测', [uvMissing, { type: 'runtime-failed', runtime: 'uv', text: 'x' }, { type: 'recheck' }], 'checking', 'detect', '---'],
    ['missing packages are installed', [packageMissing], 'installing', 'install', '--P'],
    ['a failed package install waits for the user', [packageMissing, { type: 'install-failed', text: 'x' }], 'error', null, '--P'],
    ['重试安装 installs again at once', [packageMissing, { type: 'install-failed', text: 'x' }, { type: 'retry' }], 'installing', 'install', '--P'],
    ['重新检测 after a failed install installs again', [packageMissing, { type: 'install-failed', text: 'x' }, { type: 'recheck' }, packageMissing], 'installing', 'install', '--P'],
    ['the packages installed', [packageMissing, { type: 'installed' }], 'completed', 'hand-over', '--P'],
    ['a failed detection', [{ type: 'detection-failed' }], 'error', null, '---'],
    ['重新检测 of the missing runtimes clears every mark', [nodeMissing, { type: 'runtime-ready' }, nodeMissing, { type: 'recheck' }], 'checking', 'detect', '---'],
    // What comes when nothing waits for it changes nothing.
    ['a detection that is no longer awaited', [nodeMissing, detected()], 'node-installing', 'auto-install', 'N--'],
    ['a download offered only after a failed Node.js install', [uvMissing, { type: 'runtime-failed', runtime: 'uv', text: 'x' }, { type: 'download-node' }], 'uv-install-failed', null, '-U-'],
  ])('%s', (_name, events, state, job, marks) => {
    const m = run(events);
    expect(m.state).toBe(state);
    expect(m.job?.kind ?? null).toBe(job);
    expect(`${m.tried.node ? 'N' : '-'}${m.tried.uv ? 'U' : '-'}${m.tried.project ? 'P' : '-'}`).toBe(marks);
  });

  // The page may be loaded anew while an install it started runs on in the program: it follows
  // that install and looks again once it ends, never starting a second one meanwhile.
  it.each<[string, DepsEvent[], string, string | null, string, string]>([
    ['a package the program installs is followed', [work('brelmcode'), packageMissing], 'installing', null, '---', 'brelmcode'],
    ['so is a Node.js download', [work('nodejs'), nodeMissing], 'node-downloading', null, '---', 'nodejs'],
    ['an automatic install waits as well', [work('brelmcode'), uvMissing], 'installing', null, '---', 'brelmcode'],
    ['until the program answers, the page waits', [unknownWork, packageMissing], 'installing', null, '---', '*'],
    ['the answer names what runs', [unknownWork, packageMissing, work('brelmcode')], 'installing', null, '---', 'brelmcode'],
    ['once it ends the page looks again', [work('brelmcode'), packageMissing, work()], 'checking', 'detect', '---', ''],
    ['and installs what is still missing', [work('brelmcode'), packageMissing, work(), packageMissing], 'installing', 'install', '--P', ''],
    ['a failed Node.js download followed, then the automatic install', [work('nodejs'), nodeMissing, work(), nodeMissing], 'node-installing', 'auto-install', 'N--', ''],
    ['nothing to wait for when all is ready', [work('brelmcode'), detected()], 'completed', 'hand-over', '---', ''],
    ['the page\'s own install goes on as the program reports it', [packageMissing, work('brelmcode'), work()], 'installing', 'install', '--P', ''],
    ['重试安装 while an install runs follows it', [...failedInstall, work('brelmcode'), retry], 'installing', null, '---', 'brelmcode'],
    ['and installs once it ended', [...failedInstall, work('brelmcode'), retry, work(), packageMissing], 'installing', 'install', '--P', ''],
    ['下载安装 Node.js while one downloads follows it', [nodeMissing, nodeFailed, work('nodejs'), { type: 'download-node' }], 'node-downloading', null, '---', 'nodejs'],
    ['and tries again once it failed', [nodeMissing, nodeFailed, work('nodejs'), { type: 'download-node' }, work(), nodeMissing], 'node-installing', 'auto-install', 'N--', ''],
    ['重试自动安装 while an install runs, then uv', [uvMissing, uvFailed, work('brelmcode'), retry, work(), uvMissing], 'uv-installing', 'auto-install', '-U-', ''],
  ])('%s', (_name, events, state, job, marks, following) => {
    const m = run(events);
    expect(m.state).toBe(state);
    expect(m.job?.kind ?? null).toBe(job);
    expect(`${m.tried.node ? 'N' : '-'}${m.tried.uv ? 'U' : '-'}${m.tried.project ? 'P' : '-'}`).toBe(marks);
    expect(m.following.join(',')).toBe(following);
  });

  it('shows the followed package as the one being installed', () => {
    const m = run([work('brelmcode'), packageMissing]);
    expect([m.current, m.stepPackage, m.progress]).toEqual(['Agent 引擎', 'brelmcode', 75]);
    // What the look after it finds is installed: the followed package no longer counts.
    const after = run([work('brelmcode'), packageMissing, work(), detected({ 'claude-code-acp-ts': 'missing' })]);
    expect(after.job).toEqual({ kind: 'install', pending: [expect.objectContaining({ name: 'claude-code-acp-ts' })] });
  });

  it('installs the packages that are not ready, counting each as its turn comes', () => {
    const m = run([packageMissing]);
    expect(m.job).toEqual({ kind: 'install', pending: [expect.objectContaining({ name: 'brelmcode' })] });
    const row = DEPENDENCY_CATALOGUE.find((r) => r.name === 'brelmcode')!;
    const next = depsReducer(m, { type: 'package-starting', row, index: 1, count: 3 });
    expect([next.current, next.stepPackage, next.progress, next.job]).toEqual(['Agent 引擎', 'brelmcode', 33, m.job]);
  });

  it('knows from what the program answers when only a download of Node.js can help', () => {
    const broken: DepsEvent = { type: 'runtime-failed', runtime: 'node', text: '安装失败: 执行命令失败: node --version failed' };
    const download: DepsEvent[] = [{ type: 'download-node' }, { type: 'runtime-failed', runtime: 'node', text: '下载停滞' }];
    expect(run([nodeMissing, nodeFailed]).noPackagedNode).toBe(true);
    expect(run([nodeMissing, broken]).noPackagedNode).toBe(false);
    expect(run([nodeMissing, nodeFailed, ...download]).noPackagedNode).toBe(true);
    expect(run([nodeMissing, broken, ...download]).noPackagedNode).toBe(false);
  });

  it('keeps the failure texts for their views', () => {
    expect(run([nodeMissing, nodeFailed]).runtimeError.node).toBe('Node.js 资源文件未找到: /x');
    expect(run([{ type: 'detection-failed' }]).error).toBe('检测依赖失败');
    expect(run([packageMissing, { type: 'install-failed', text: 'x' }, { type: 'retry' }]).error).toBe('');
  });
});
