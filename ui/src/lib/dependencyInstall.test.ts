import { beforeEach, describe, expect, it, vi } from 'vitest';

// The commands sent, and each package's answers as the case sets them.
const sent: string[] = [];
let answers: Record<string, { installed?: boolean; install?: { success: boolean; error?: string } | 'rejects' }> = {};
let prefixFails = false;
// The bridge's own helpers stay; only the channel to the program is the test's.
vi.mock('./bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./bridge')>()),
  invoke: vi.fn(async (cmd: string, args?: { packageName?: string }) => {
    sent.push(args?.packageName ? `${cmd} ${args.packageName}` : cmd);
    const a = answers[args?.packageName ?? ''] ?? {};
    if (cmd === 'dependency_local_env_init') {
      if (prefixFails) throw new Error('prefix refused');
      return null;
    }
    if (cmd === 'dependency_local_check') return { installed: !!a.installed, version: a.installed ? '1.0.0' : null, binPath: null, bundled: false };
    if (cmd === 'dependency_local_install') {
      if (a.install === 'rejects') throw new Error(`${args?.packageName} command failed`);
      return { success: a.install?.success ?? true, version: '2.0.0', binPath: '/bin/x', error: a.install?.error ?? null };
    }
    throw new Error(`unexpected ${cmd}`);
  }),
}));

import { DEPENDENCY_CATALOGUE } from './dependencies';
import { installPackages } from './dependencyInstall';

const rows = DEPENDENCY_CATALOGUE.filter((r) => r.type === 'npm-local');
const names = rows.map((r) => r.name);

// Runs the flow; the rows' last states and the failures seen, in the order they came.
async function run(goOn: 'go-on' | 'stop-at-first' | 'go-on-unless-thrown') {
  const states: Record<string, string> = {};
  const failures: string[] = [];
  const done = await installPackages(rows, {
    patch: (name, patch) => {
      if (patch.status) states[name] = patch.status;
    },
    failed: (row, text, thrown) => {
      failures.push(`${row.name}: ${text}${thrown ? ' (thrown)' : ''}`);
      states[row.name] = 'error';
      return goOn === 'go-on' || (goOn === 'go-on-unless-thrown' && !thrown);
    },
  });
  return { done, states, failures };
}

describe('the install flow of the wizard and the dependencies page', () => {
  beforeEach(() => {
    sent.length = 0;
    answers = {};
    prefixFails = false;
  });

  it('prepares the prefix once, installs what is missing and takes what was installed meanwhile', async () => {
    answers = { [names[1]]: { installed: true } };
    const { done, states, failures } = await run('stop-at-first');
    expect(done).toBe(true);
    expect(failures).toEqual([]);
    expect(Object.values(states)).toEqual(names.map(() => 'installed'));
    expect(sent[0]).toBe('dependency_local_env_init');
    expect(sent.filter((c) => c === 'dependency_local_env_init')).toHaveLength(1);
    expect(sent).toContain(`dependency_local_check ${names[1]}`);
    expect(sent).not.toContain(`dependency_local_install ${names[1]}`);
  });

  it.each([
    // What the view answers to a failure, the package that fails and how: how far the run goes.
    ['go-on', { success: false, error: 'npm ERR! 404' }, true, ['installed', 'error', 'installed', 'installed']],
    ['stop-at-first', { success: false, error: 'npm ERR! 404' }, false, ['installed', 'error']],
    ['go-on-unless-thrown', 'rejects', false, ['installed', 'error']],
    // 「全部安装」: a refused command (a registry without the package) marks its row and goes on.
    ['go-on', 'rejects', true, ['installed', 'error', 'installed', 'installed']],
    ['go-on-unless-thrown', { success: false, error: '' }, true, ['installed', 'error', 'installed', 'installed']],
  ] as const)('%s, a failure %j: ends done=%s with rows %j', async (goOn, install, done, seen) => {
    answers = { [names[1]]: { install } };
    const result = await run(goOn);
    expect(result.done).toBe(done);
    expect(names.map((n) => result.states[n]).filter(Boolean)).toEqual(seen);
    expect(result.failures).toEqual([
      install === 'rejects' ? `${names[1]}: ${names[1]} command failed (thrown)` : `${names[1]}: ${install.error}`,
    ]);
  });

  it('rejects, touching no row, when the prefix cannot be prepared', async () => {
    prefixFails = true;
    await expect(run('go-on')).rejects.toThrow('prefix refused');
    expect(sent).toEqual(['dependency_local_env_init']);
  });
});
