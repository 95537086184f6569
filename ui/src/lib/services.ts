// Restart of all services, the one path every restart in the page goes through.
import { call } from './commands';
import { checkAllSetupDependencies } from './dependencies';
import { log } from './log';
import { DEFAULT_MCP_PROXY_CONFIG, KEYS, initStore, storeGet } from './store';

async function checkRequiredDependencies(): Promise<void> {
  try {
    const rows = await checkAllSetupDependencies();
    const missing = rows.filter((r) => r.required && r.status !== 'installed' && r.status !== 'bundled');
    if (missing.length > 0) {
      log('Services', `缺少必需依赖: ${missing.map((r) => r.displayName).join(', ')}`);
    }
  } catch (e) {
    log('Services', 'dependency pre-check failed', e);
  }
}

/**
 * Pre-checks the dependencies (never refusing), then restarts all services with the MCP configuration.
 * `stillWanted`, asked right before the command is sent (nothing awaited in between), can call the
 * restart off; the answer is false then.
 */
export async function restartAllServices(stillWanted: () => boolean = () => true): Promise<boolean> {
  await checkRequiredDependencies();
  let config: string | null = null;
  try {
    await initStore();
    config = await storeGet<string>(KEYS.setupMcpProxyConfig);
  } catch (e) {
    log('Services', 'reading the MCP configuration failed', e);
  }
  const mcpProxyConfig = typeof config === 'string' && config !== '' ? config : DEFAULT_MCP_PROXY_CONFIG;
  if (!stillWanted()) {
    log('Services', 'services_restart_all not sent: no longer wanted');
    return false;
  }
  try {
    await call('services_restart_all', { mcpProxyConfig });
  } catch (e) {
    log('Services', 'services_restart_all failed', e);
    throw e;
  }
  return true;
}
