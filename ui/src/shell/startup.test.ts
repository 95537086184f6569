import { beforeEach, describe, expect, it, vi } from 'vitest';

// The commands the page sends, in order; the store as a plain map.
const sent: string[] = [];
const store = new Map<string, unknown>();
let answerSync: ((answer: unknown) => void) | null = null;

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(async (cmd: string) => {
    sent.push(cmd);
    return true;
  }),
}));
vi.mock('../lib/store', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../lib/store')>()),
  initStore: vi.fn(async () => {}),
  storeGet: vi.fn(async (key: string) => (store.has(key) ? store.get(key) : null)),
  storeSet: vi.fn(async (key: string, value: unknown) => void store.set(key, value)),
  storeDelete: vi.fn(async (key: string) => void store.delete(key)),
  storeSave: vi.fn(async () => {}),
}));
vi.mock('../lib/toast', () => ({
  toast: { success: vi.fn(), error: vi.fn(), info: vi.fn(), warning: vi.fn(), loading: vi.fn(), destroy: vi.fn() },
}));
vi.mock('../lib/dependencies', () => ({ checkAllSetupDependencies: vi.fn(async () => []) }));
vi.mock('../updates/checkForUpdates', () => ({ checkForUpdates: vi.fn(async () => {}) }));
vi.mock('../lib/cloud', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../lib/cloud')>()),
  // The re-registration answers when the test says so.
  syncConfig: vi.fn(() => new Promise((resolve) => (answerSync = resolve))),
}));

import { logout } from '../lib/cloud';
import { KEYS } from '../lib/store';
import { mainWindowStart } from './startup';

describe('the main window reconnection', () => {
  beforeEach(() => {
    sent.length = 0;
    answerSync = null;
    vi.stubGlobal('document', { body: { dataset: {} } });
    store.clear();
    store.set(KEYS.authSavedKey, 'key-1234');
    store.set(KEYS.setupMcpProxyPort, 18099);
    store.set(KEYS.setupMcpProxyConfig, '{"mcpServers":{}}');
  });

  it.each([
    ['a sign-out while it re-registers: the services stay stopped', true, ['services_stop_all']],
    ['no sign-out: the services are restarted', false, ['services_restart_all']],
  ])('%s', async (_name, signOut, expected) => {
    const started = mainWindowStart(true);
    await vi.waitFor(() => expect(answerSync).not.toBeNull());
    if (signOut) await logout();
    answerSync?.({ configKey: 'key-1234' });
    await started;
    expect(sent).toEqual(expected);
  });
});
