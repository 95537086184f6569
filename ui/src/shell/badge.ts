// The header badge computed from the services' states.
import type { ServiceInfoDto } from '../lib/commands';
import { isErrorState } from '../lib/serviceState';

export type BadgeState = 'idle' | 'starting' | 'running' | 'busy' | 'stopped' | 'error';
export type BadgeColor = 'default' | 'warning' | 'success';

export const BADGE: Record<BadgeState, { color: BadgeColor; text: string }> = {
  idle: { color: 'default', text: '就绪' },
  starting: { color: 'warning', text: '启动中' },
  running: { color: 'success', text: '运行中' },
  busy: { color: 'success', text: '繁忙' },
  stopped: { color: 'default', text: '已停止' },
  error: { color: 'warning', text: '错误' },
};

export function badgeFromServices(list: ReadonlyArray<Pick<ServiceInfoDto, 'state'>>): BadgeState {
  const states = Array.isArray(list) ? list.map((s) => s?.state) : [];
  // A service that failed or died on its own is written Error("…"), not the bare word.
  if (states.some((s) => typeof s === 'string' && isErrorState(s))) return 'error';
  if (states.some((s) => s === 'Starting' || s === 'Stopping')) return 'starting';
  const running = states.filter((s) => s === 'Running').length;
  if (states.length > 0 && running === states.length) return 'running';
  if (running > 0) return 'busy';
  return 'stopped';
}
