// The steps of an installation as the back end reports them (event dependency_install_progress):
// the current stage of an npm install, and the bytes of the Node.js download.
import { listen } from './bridge';

export const INSTALL_PROGRESS_EVENT = 'dependency_install_progress';

export type InstallStage = 'waiting' | 'resolve' | 'pack' | 'install' | 'fallback' | 'download' | 'done' | 'failed';

export type InstallProgressEvent = {
  packageName: string;
  stage: InstallStage | string;
  message: string;
  received?: number;
  total?: number | null;
};

export const STAGE_TEXT: Record<string, string> = {
  waiting: '等待其他安装结束',
  resolve: '查询最新版本',
  pack: '下载安装包',
  install: '安装中',
  fallback: '改为线上安装',
  download: '下载中',
  done: '安装完成',
  failed: '安装失败',
};

/** Whole percent of the bytes received, or null while the total is unknown. */
export function downloadPercent(e: Pick<InstallProgressEvent, 'received' | 'total'>): number | null {
  const total = typeof e.total === 'number' ? e.total : 0;
  const received = typeof e.received === 'number' ? e.received : 0;
  if (total <= 0) return null;
  return Math.max(0, Math.min(100, Math.floor((received * 100) / total)));
}

/** "12.3 MB / 30.0 MB" (or only the received part while the total is unknown). */
export function downloadText(e: Pick<InstallProgressEvent, 'received' | 'total'>): string {
  const mb = (n: number) => `${(n / (1024 * 1024)).toFixed(1)} MB`;
  const received = typeof e.received === 'number' ? e.received : 0;
  return typeof e.total === 'number' && e.total > 0 ? `${mb(received)} / ${mb(e.total)}` : mb(received);
}

/** The line shown for a step: the stage's name, then the back end's own message. */
export function stageLine(e: InstallProgressEvent): string {
  const name = STAGE_TEXT[e.stage] ?? e.stage;
  return e.message ? `${name}: ${e.message}` : name;
}

/** Listens to the installation steps; resolves to the function that stops listening. */
export function listenInstallProgress(handler: (e: InstallProgressEvent) => void): Promise<() => void> {
  return listen<InstallProgressEvent>(INSTALL_PROGRESS_EVENT, (payload) => {
    if (payload && typeof payload.packageName === 'string' && typeof payload.stage === 'string') handler(payload);
  });
}
