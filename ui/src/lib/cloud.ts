// Registration with the remote service: sign-in, silent re-registration at start, sign-out, and
// the session address. The page never fetches the service itself: the program does, through
// plugin:cloud|api_request (https only, except for this computer; with time limits).
import { call } from './commands';
import { errorMessage } from './errors';
import { log } from './log';
import { KEYS, initStore, readSetupValues, storeDelete, storeGet, storeSave, storeSet } from './store';
import { toast } from './toast';

export type UserInfo = { id: string | number; username: string; displayName: string; currentDomain: string };

export const REGISTER_PATH = '/api/sandbox/config/reg';
export const SESSION_PATH = '/api/sandbox/config/redirect/';

const CODE_TEXT: Record<string, string> = {
  '0000': '操作成功',
  '4010': '用户未登录，请重新登录',
  '4011': '登录已过期，请重新登录',
  '1001': '客户端不存在或已下架',
  '9999': '系统错误，请稍后重试',
};

/** The service address as used and stored: trimmed, no trailing "/", https:// unless a scheme is given. */
export function normalizeDomain(text: string): string {
  let t = (text ?? '').trim();
  if (t === '') return '';
  t = t.replace(/\/+$/, '');
  return /^https?:\/\//i.test(t) ? t : `https://${t}`;
}

/** The host part of the per-user key name. */
export function savedKeyHost(address: string): string {
  try {
    const host = new URL(address).hostname;
    if (host) return host;
  } catch {
    // not an address: fall through to the plain text form
  }
  return address.replace(/^https?:\/\//i, '').replace(/[:/]/g, '_');
}

export function savedKeyName(address: string, username: string): string {
  return `${KEYS.authSavedKeysPrefix}${savedKeyHost(address)}_${username}`;
}

/** The address of the user's session page, or "" without a user id or service address. */
export function sessionUrl(address: string, user: Pick<UserInfo, 'id'> | null | undefined): string {
  const id = user?.id;
  if (id === undefined || id === null || String(id) === '' || !address) return '';
  return `${address.replace(/\/+$/, '')}${SESSION_PATH}${encodeURIComponent(String(id))}`;
}

/** The message of a failed call: the envelope's message, else the text for its code. */
export function envelopeErrorText(code: unknown, message: unknown): string {
  if (typeof message === 'string' && message !== '') return message;
  const c = String(code);
  return CODE_TEXT[c] ?? `请求失败 (错误码: ${c})`;
}

/** POSTs `body` as JSON to the service address + `path`; resolves to `data` of a successful envelope. */
export async function apiRequest<T = unknown>(baseUrl: string, path: string, body: unknown): Promise<T> {
  const answer = await call('plugin:cloud|api_request', { baseUrl, path, body: JSON.stringify(body) });
  if (answer.status < 200 || answer.status > 299) {
    throw new Error(`HTTP ${answer.status}: ${answer.statusText}`);
  }
  let envelope: { code?: unknown; message?: unknown; data?: unknown };
  try {
    envelope = JSON.parse(answer.body);
  } catch {
    throw new Error('服务返回的数据无法解析');
  }
  if (!envelope || typeof envelope !== 'object') throw new Error('服务返回的数据无法解析');
  if (envelope.code !== '0000') throw new Error(envelopeErrorText(envelope.code, envelope.message));
  return envelope.data as T;
}

export type RegisterAnswer = {
  configKey?: string;
  id?: string | number;
  name?: string;
  online?: unknown;
  serverHost?: string;
  serverPort?: number;
  [key: string]: unknown;
};

type RegisterBody = {
  username: string;
  password: string;
  savedKey?: string;
  sandboxConfigValue: {
    hostWithScheme: string;
    agentPort: number;
    vncPort: number;
    fileServerPort: number;
    apiKey: string;
    maxUsers: number;
  };
};

export function registerClient(body: RegisterBody, address: string): Promise<RegisterAnswer> {
  return apiRequest<RegisterAnswer>(address, REGISTER_PATH, body);
}

async function registrationBody(username: string, password: string, savedKey: string | null): Promise<RegisterBody> {
  const v = await readSetupValues();
  // Keys in the order the service documents; savedKey is left out when there is none.
  return {
    username,
    password,
    ...(savedKey ? { savedKey } : {}),
    sandboxConfigValue: {
      hostWithScheme: 'http://127.0.0.1',
      agentPort: v.agentPort,
      vncPort: v.proxyPort,
      fileServerPort: v.fileServerPort,
      apiKey: '',
      maxUsers: 1,
    },
  };
}

function asText(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

export async function isSignedIn(): Promise<boolean> {
  await initStore();
  const [user, key] = await Promise.all([storeGet<string>(KEYS.authUsername), storeGet<string>(KEYS.authConfigKey)]);
  return !!asText(user) && !!asText(key);
}

export async function getUserInfo(): Promise<UserInfo | null> {
  await initStore();
  const info = await storeGet<UserInfo>(KEYS.authUserInfo);
  return info && typeof info === 'object' ? info : null;
}

/** Signs in: registers this computer, stores the answer, restarts the services. */
/** What a sign-in is waiting for: the remote service's answer, then the restart of the services. */
export type LoginStage = 'registering' | 'starting-services';

export async function login(
  username: string,
  code: string,
  opts: { domain?: string; suppressToast?: boolean; onStage?: (stage: LoginStage) => void } = {},
): Promise<unknown> {
  const quiet = !!opts.suppressToast;
  const loadingKey = 'auth-login';
  try {
    await initStore();
    const setup = await readSetupValues();
    const stored = await storeGet<string>(KEYS.setupServerHost);
    const typed = opts.domain !== undefined && opts.domain.trim() !== '' ? opts.domain : (stored ?? setup.serverHost);
    const address = normalizeDomain(typed);
    if (address !== stored) {
      await storeSet(KEYS.setupServerHost, address);
      await storeSave();
    }
    const perUser = savedKeyName(address, username);
    const savedKey = asText(await storeGet<string>(perUser));

    if (!quiet) toast.loading('正在登录...', loadingKey);
    opts.onStage?.('registering');
    const answer = await registerClient(await registrationBody(username, code, savedKey), address);
    const configKey = String(answer.configKey ?? '');
    await storeSet(KEYS.authUsername, username);
    await storeSet(KEYS.authPassword, code);
    await storeSet(KEYS.authConfigKey, configKey);
    await storeSet(perUser, configKey);
    await storeSet(KEYS.authSavedKey, configKey);
    await storeSet(KEYS.authUserInfo, { id: answer.id, username, displayName: answer.name, currentDomain: address });
    await storeSet(KEYS.authOnlineStatus, answer.online ?? null);
    if (answer.serverHost && answer.serverPort) {
      await storeSet(KEYS.lanproxyServerHost, answer.serverHost);
      await storeSet(KEYS.lanproxyServerPort, answer.serverPort);
    } else {
      log('Auth', '注册结果缺少 serverHost/serverPort，保留原有代理地址');
    }
    await storeSave();
    // The restart takes seconds (the services start one after the other): say so meanwhile.
    if (!quiet) toast.loading('登录成功，正在启动服务...', loadingKey);
    opts.onStage?.('starting-services');
    try {
      await call('services_restart_all');
    } catch (e) {
      log('Auth', '登录后重启服务失败', e);
    }
    if (!quiet) toast.success('登录成功！', loadingKey);
    return answer;
  } catch (e) {
    const text = errorMessage(e, '登录失败，请检查网络连接');
    if (quiet) toast.destroy(loadingKey);
    else toast.error(text, loadingKey);
    throw new Error(text);
  }
}

/** Silent re-registration with the stored account; the answer, or null. Never shows a toast. */
export async function syncConfig(): Promise<unknown | null> {
  try {
    await initStore();
    const username = asText(await storeGet<string>(KEYS.authUsername));
    const password = asText(await storeGet<string>(KEYS.authPassword));
    if (!username || !password) {
      log('SyncConfig', '未登录，无法同步配置');
      return null;
    }
    const configKey = asText(await storeGet<string>(KEYS.authConfigKey));
    const address = normalizeDomain((await storeGet<string>(KEYS.setupServerHost)) ?? (await readSetupValues()).serverHost);
    const answer = await registerClient(await registrationBody(username, password, configKey), address);
    const key = String(answer.configKey ?? '');
    await storeSet(KEYS.authConfigKey, key);
    await storeSet(savedKeyName(address, username), key);
    await storeSet(KEYS.authSavedKey, key);
    await storeSet(KEYS.authOnlineStatus, answer.online ?? null);
    const old = (await storeGet<Record<string, unknown>>(KEYS.authUserInfo)) ?? {};
    await storeSet(KEYS.authUserInfo, { ...old, id: answer.id, username, displayName: answer.name, currentDomain: address });
    await storeSave();
    return answer;
  } catch (e) {
    log('SyncConfig', '同步配置失败', errorMessage(e));
    return null;
  }
}

let signOuts = 0;

/** Counts sign-outs; a sequence that began before a sign-out compares it to learn that one came. */
export function signOutCount(): number {
  return signOuts;
}

/** Signs out: stops the services and forgets the account, including the client key the tunnel uses. */
export async function logout(): Promise<void> {
  // Counted before anything is awaited: a restart not yet sent by then is never sent.
  signOuts += 1;
  try {
    await call('services_stop_all');
  } catch (e) {
    log('Auth', '停止服务失败', e);
  }
  await initStore();
  for (const key of [KEYS.authUsername, KEYS.authPassword, KEYS.authConfigKey, KEYS.authUserInfo, KEYS.authOnlineStatus, KEYS.authSavedKey]) {
    await storeDelete(key);
  }
  await storeSave();
  toast.info('已退出登录');
}
