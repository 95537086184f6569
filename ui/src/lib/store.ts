// The settings store brelm_store.bin: a key-value file the page shares with the program. Its keys and
// the defaults both sides assume are those of store.json.
import { call } from './commands';
import shared from './store.json';

export const STORE_FILE = 'brelm_store.bin';
const NOT_READY = 'Store 未初始化，请先调用 initStore()';

/** Every key the page touches, from store.json, to which the program's tests hold the keys it reads. */
export const KEYS = shared.keys;

/** The remote service's address when the user has not given one. */
export const DEFAULT_SERVER_HOST = 'https://agent.brelm.com';
export const DEFAULT_PORTS = {
  agentPort: shared.defaults.agentPort,
  fileServerPort: shared.defaults.fileServerPort,
  proxyPort: shared.defaults.proxyPort,
} as const;
export const DEFAULT_MCP_PROXY_PORT = shared.defaults.mcpProxyPort;
/** The MCP configuration written when none is stored, as the compact text the program also holds. */
export const DEFAULT_MCP_PROXY_CONFIG = JSON.stringify(shared.defaults.mcpProxyConfig);
export const NODE_WEBSITE_URL = 'https://nodejs.org/';
export const UV_GUIDE_URL = 'https://docs.astral.sh/uv/getting-started/installation/';

let loaded: Promise<void> | null = null;
let ready = false;
let notice: string | null = null;

/** Loads the store once per page life; later calls share the first load. */
export function initStore(): Promise<void> {
  if (!loaded) {
    loaded = call('plugin:store|load', { path: STORE_FILE, autoSave: true }).then(
      (answer) => {
        ready = true;
        // The program set an unreadable settings file aside: the user must hear of it.
        if (answer && typeof answer.notice === 'string') notice = answer.notice;
      },
      (e) => {
        loaded = null;
        throw e;
      },
    );
  }
  return loaded;
}

/** What the program said about the settings file at load (once), or null. */
export function takeStoreNotice(): string | null {
  const n = notice;
  notice = null;
  return n;
}

function ensureReady(): void {
  if (!ready) throw new Error(NOT_READY);
}

/** The stored value, or null when absent or unreadable. */
export async function storeGet<T>(key: string): Promise<T | null> {
  ensureReady();
  try {
    const v = (await call('plugin:store|get', { path: STORE_FILE, key })) as T | null | undefined;
    return v === undefined ? null : v;
  } catch {
    return null;
  }
}

export async function storeSet(key: string, value: unknown): Promise<void> {
  ensureReady();
  await call('plugin:store|set', { path: STORE_FILE, key, value });
}

export async function storeDelete(key: string): Promise<void> {
  ensureReady();
  await call('plugin:store|delete', { path: STORE_FILE, key });
}

export async function storeSave(): Promise<void> {
  ensureReady();
  await call('plugin:store|save', { path: STORE_FILE });
}

export type SetupValues = {
  agentPort: number;
  fileServerPort: number;
  proxyPort: number;
  workspaceDir: string;
  serverHost: string;
};

function asPort(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535 ? v : fallback;
}

/** Ports, workspace and service address; defaults for absent or unreadable keys. */
export async function readSetupValues(): Promise<SetupValues> {
  await initStore();
  const [agent, file, proxy, workspace, host] = await Promise.all([
    storeGet<number>(KEYS.setupAgentPort),
    storeGet<number>(KEYS.setupFileServerPort),
    storeGet<number>(KEYS.setupProxyPort),
    storeGet<string>(KEYS.setupWorkspaceDir),
    storeGet<string>(KEYS.setupServerHost),
  ]);
  return {
    agentPort: asPort(agent, DEFAULT_PORTS.agentPort),
    fileServerPort: asPort(file, DEFAULT_PORTS.fileServerPort),
    proxyPort: asPort(proxy, DEFAULT_PORTS.proxyPort),
    workspaceDir: typeof workspace === 'string' ? workspace : '',
    serverHost: typeof host === 'string' && host.trim() !== '' ? host : DEFAULT_SERVER_HOST,
  };
}

/** Writes the ports, the workspace, the service address when given and step 2, then saves. */
export async function writeSetupValues(
  v: Omit<SetupValues, 'serverHost'> & { serverHost?: string },
): Promise<void> {
  await initStore();
  await storeSet(KEYS.setupAgentPort, v.agentPort);
  await storeSet(KEYS.setupFileServerPort, v.fileServerPort);
  await storeSet(KEYS.setupProxyPort, v.proxyPort);
  await storeSet(KEYS.setupWorkspaceDir, v.workspaceDir);
  if (v.serverHost !== undefined) await storeSet(KEYS.setupServerHost, v.serverHost);
  await storeSet(KEYS.setupCurrentStep, 2);
  await storeSave();
}
