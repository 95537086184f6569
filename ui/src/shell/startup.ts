// What the main window does once when it opens: store defaults, reconnection, update check.
import { signOutCount, syncConfig } from '../lib/cloud';
import { call } from '../lib/commands';
import { errorMessage } from '../lib/errors';
import { log } from '../lib/log';
import { restartAllServices } from '../lib/services';
import {
  DEFAULT_MCP_PROXY_CONFIG,
  DEFAULT_MCP_PROXY_PORT,
  KEYS,
  initStore,
  storeGet,
  storeSave,
  storeSet,
} from '../lib/store';
import { toast } from '../lib/toast';
import { checkForUpdates } from '../updates/checkForUpdates';

export async function ensureMcpProxyDefaults(): Promise<void> {
  if ((await storeGet<number>(KEYS.setupMcpProxyPort)) === null) {
    await storeSet(KEYS.setupMcpProxyPort, DEFAULT_MCP_PROXY_PORT);
    await storeSave();
  }
  const config = await storeGet<string>(KEYS.setupMcpProxyConfig);
  if (config === null || config === '') {
    await storeSet(KEYS.setupMcpProxyConfig, DEFAULT_MCP_PROXY_CONFIG);
    await storeSave();
  }
}

async function stopAll(): Promise<void> {
  try {
    await call('services_stop_all');
  } catch (e) {
    log('App', '停止服务失败', errorMessage(e));
  }
}

async function reconnectServices(): Promise<void> {
  // A sign-out while the reconnection is on its way wins: its restart is then never sent, so the
  // services stay stopped under the sign-in form.
  const signOutsBefore = signOutCount();
  const notSignedOutSince = () => signOutCount() === signOutsBefore;
  try {
    const savedKey = await storeGet<string>(KEYS.authSavedKey);
    if (savedKey !== null && savedKey !== '') {
      const answer = await syncConfig();
      if (answer !== null) {
        try {
          if (await restartAllServices(notSignedOutSince)) toast.success('服务已自动启动');
        } catch (e) {
          toast.warning(`服务自动启动失败: ${errorMessage(e)}`);
        }
      } else {
        await stopAll();
      }
    } else {
      await stopAll();
    }
  } catch (e) {
    toast.warning(`自动重连失败: ${errorMessage(e)}`);
  }
}

/**
 * Runs the start steps. `reconnect`: the program's start-up reconnection, which restarts or stops
 * the services; only the page of the program's start runs it, and not right after the wizard
 * (which started the services). A page loaded again finds the services as they are.
 */
export async function mainWindowStart(reconnect: boolean): Promise<void> {
  try {
    await initStore();
    if ((await storeGet<unknown>(KEYS.configVersion)) !== '1') await storeSet(KEYS.configVersion, '1');
    await ensureMcpProxyDefaults();
  } catch (e) {
    log('App', '初始化设置失败', errorMessage(e));
  }
  const reconnection = reconnect ? reconnectServices() : Promise.resolve();
  const update = checkForUpdates(false).catch((e) => log('Updater', '检查更新失败', errorMessage(e)));
  await Promise.all([reconnection, update]);
  document.body.dataset.started = 'yes';
}
