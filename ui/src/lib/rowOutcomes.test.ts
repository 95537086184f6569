import { beforeEach, describe, expect, it } from 'vitest';
import type { LocalCheck } from './commands';
import type { DependencyRow, DependencyStatus } from './dependencies';
import {
  checkedRow,
  forgetFailure,
  newestRows,
  rememberFailure,
  updateShortfall,
  withRememberedFailures,
  type Check,
} from './rowOutcomes';

const row = (status: DependencyStatus, version?: string, extra: Partial<DependencyRow> = {}): DependencyRow => ({
  name: 'claude-code-acp-ts',
  displayName: 'ACP 协议',
  type: 'npm-local',
  required: true,
  description: '',
  status,
  version,
  errorMessage: undefined,
  ...extra,
});
const found = (version: string | null): LocalCheck => ({ installed: version !== null, version, binPath: version ? '/p/bin' : null, bundled: false });

describe('an update the installer called a success', () => {
  it.each([
    // offered, installed afterwards, the registry's latest asked again: the failure (null: none)
    ['the offered version', '1.0.1', '1.0.1', '1.0.1', null],
    ['a version past the offer', '1.0.1', '1.0.2', '1.0.2', null],
    ['1.2.10 over an offered 1.2.9', '1.2.9', '1.2.10', '1.2.10', null],
    // The registry answered 404: npm fell back to the cached tarball of the old version.
    ['the old version, registry gone', '1.0.1', '1.0.0', null, '未能更新到 1.0.1：无法从 npm registry 获取新版本，仍为 1.0.0'],
    ['the old version, registry there', '1.0.1', '1.0.0', '1.0.1', '未能更新到 1.0.1：安装的仍是 1.0.0'],
    ['no version read', '1.0.1', null, '1.0.1', '未能更新到 1.0.1：更新后未读到已安装的版本'],
    ['nothing offered, a version', undefined, '1.0.0', null, null],
  ])('%s', (_name, offered, installed, latestNow, expected) => {
    expect(updateShortfall(offered, { version: installed }, latestNow)).toBe(expected);
  });
});

describe('a detection older than a check never overwrites it', () => {
  const checks = new Map<string, Check>([['claude-code-acp-ts', { seq: 3, found: found('1.0.4') }]]);
  it.each([
    // What the detection found, the last check answered when it began: the row shown.
    ['an install ended during the detection', row('missing'), 2, { status: 'installed', version: '1.0.4', binPath: '/p/bin' }],
    ['an update ended during the detection', row('installed', '1.0.3', { latestVersion: '1.0.4' }), 2, { status: 'installed', version: '1.0.4', latestVersion: undefined }],
    ['a newer release still', row('installed', '1.0.3', { latestVersion: '1.0.5' }), 2, { version: '1.0.4', latestVersion: '1.0.5' }],
    ['the check before the detection', row('missing'), 3, { status: 'missing', version: undefined }],
  ])('%s', (_name, loaded, since, expected) => {
    expect(newestRows([loaded], checks, since)[0]).toMatchObject(expected);
  });

  it.each([
    ['installed', row('installing'), found('1.0.0'), { status: 'installed', version: '1.0.0', errorMessage: undefined }],
    ['an install that left nothing', row('installing'), found(null), { status: 'missing' }],
    ['removed meanwhile', row('installed', '1.0.0'), found(null), { status: 'missing', version: undefined }],
    ['a failed row stays failed', row('error', undefined, { errorMessage: 'x' }), found(null), { status: 'error', errorMessage: 'x' }],
  ])('a check: %s', (_name, before, answer, expected) => {
    expect(checkedRow(before, answer)).toMatchObject(expected);
  });
});

describe('a failed run stays on its row until the user acts', () => {
  beforeEach(() => forgetFailure());
  const update = { kind: 'update', errorMessage: '无法连接 npm registry：404 Not Found', version: '1.0.0', offered: '1.0.1' } as const;
  const install = { kind: 'install', errorMessage: '404 Not Found' } as const;

  it.each([
    // The failure, the row a later check or detection gives: the row shown, whether it is kept.
    ['an update, re-checked: still the old version', update, row('installed', '1.0.0'), { errorMessage: update.errorMessage, latestVersion: '1.0.1' }, true],
    ['an update, registry now knows a newer one', update, row('installed', '1.0.0', { latestVersion: '1.0.2' }), { latestVersion: '1.0.2' }, true],
    ['an update done since', update, row('installed', '1.0.1'), { errorMessage: undefined }, false],
    ['an install, detected missing', install, row('missing'), { status: 'error', errorMessage: '404 Not Found' }, true],
    ['an install done since', install, row('installed', '1.0.0'), { status: 'installed', errorMessage: undefined }, false],
    ['an install under way again', install, row('installing'), { status: 'installing' }, true],
  ])('%s', (_name, failed, later, expected, kept) => {
    rememberFailure('claude-code-acp-ts', failed);
    expect(withRememberedFailures([later])[0]).toMatchObject(expected);
    // Shown again (the page left and back): the same unless the failure was over.
    expect(withRememberedFailures([row('missing')])[0].errorMessage !== undefined).toBe(kept && failed.kind === 'install');
  });

  it('forgets when the user acts', () => {
    rememberFailure('claude-code-acp-ts', install);
    forgetFailure('claude-code-acp-ts');
    expect(withRememberedFailures([row('missing')])[0]).toMatchObject({ status: 'missing', errorMessage: undefined });
  });
});
