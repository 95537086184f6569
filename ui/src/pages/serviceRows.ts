// The client page's view of the four services.
import { invoke } from '../lib/bridge';
import type { ServiceInfoDto } from '../lib/services';
import { errorStateText } from '../lib/serviceState';
import { readServiceStates } from '../lib/serviceStates';

export interface ServiceRow {
  serviceType: string;
  state: string;
  pid: number | null;
}

export const SERVICE_DISPLAY_NAMES: Record<string, string> = {
  BrelmFileServer: '文件服务',
  BrelmLanproxy: '代理服务',
  Veltra: 'Agent 服务',
  McpProxy: 'MCP 服务',
};

export const SERVICE_DESCRIPTIONS: Record<string, string> = {
  BrelmFileServer: 'Agent 工作目录文件远程管理服务',
  BrelmLanproxy: '网络通道',
  Veltra: 'Agent 核心服务',
  McpProxy: 'MCP 协议转换工具',
};

export const SERVICE_STATE_TEXT: Record<string, string> = {
  Running: '运行中',
  Stopped: '已停止',
  Starting: '启动中',
  Stopping: '停止中',
  Error: '错误',
};

export function serviceName(type: string): string {
  return Object.prototype.hasOwnProperty.call(SERVICE_DISPLAY_NAMES, type) ? SERVICE_DISPLAY_NAMES[type] : type;
}

export function serviceDescription(type: string): string | null {
  return Object.prototype.hasOwnProperty.call(SERVICE_DESCRIPTIONS, type) ? SERVICE_DESCRIPTIONS[type] : null;
}

export function stateText(state: string): string {
  const error = errorStateText(state);
  if (error !== null) return error;
  return Object.prototype.hasOwnProperty.call(SERVICE_STATE_TEXT, state) ? SERVICE_STATE_TEXT[state] : state;
}

export function rowsOf(list: readonly ServiceInfoDto[]): ServiceRow[] {
  return list.map((s) => ({ serviceType: String(s.service_type), state: String(s.state), pid: s.pid ?? null }));
}

// A failed query reads as "no services". The answer also moves the header badge: both show one list.
export async function getServicesStatus(): Promise<ServiceRow[]> {
  return rowsOf(await readServiceStates());
}

export async function stopAllServices(): Promise<void> {
  await invoke('services_stop_all');
}

export function allRunning(rows: readonly ServiceRow[]): boolean {
  return rows.length > 0 && rows.every((r) => r.state === 'Running');
}
