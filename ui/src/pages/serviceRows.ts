// The client page's view of the four services.
import { call, type ServiceInfoDto } from '../lib/commands';
import { errorStateText } from '../lib/serviceState';
import { readServiceStates } from '../lib/serviceStates';

export interface ServiceRow {
  serviceType: string;
  state: string;
  pid: number | null;
}

// One entry per service, under the name the program gives it, in the order the program lists them.
export const SERVICES: Readonly<Record<string, { name: string; description: string }>> = {
  BrelmFileServer: { name: '文件服务', description: 'Agent 工作目录文件远程管理服务' },
  BrelmLanproxy: { name: '代理服务', description: '网络通道' },
  Veltra: { name: 'Agent 服务', description: 'Agent 核心服务' },
  McpProxy: { name: 'MCP 服务', description: 'MCP 协议转换工具' },
};

export const SERVICE_STATE_TEXT: Record<string, string> = {
  Running: '运行中',
  Stopped: '已停止',
  Starting: '启动中',
  Stopping: '停止中',
  Error: '错误',
};

function known(type: string): { name: string; description: string } | null {
  return Object.prototype.hasOwnProperty.call(SERVICES, type) ? SERVICES[type] : null;
}

export function serviceName(type: string): string {
  return known(type)?.name ?? type;
}

export function serviceDescription(type: string): string | null {
  return known(type)?.description ?? null;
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
  await call('services_stop_all');
}

export function allRunning(rows: readonly ServiceRow[]): boolean {
  return rows.length > 0 && rows.every((r) => r.state === 'Running');
}
