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

/**
 * The line shown for a step: the program's own message, which names the step itself; the stage's
 * name where there is none, and before the reason of a failure.
 */
export function stageLine(e: InstallProgressEvent): string {
  const name = STAGE_TEXT[e.stage] ?? e.stage;
  if (!e.message) return name;
  return e.stage === 'failed' && !e.message.startsWith(name) ? `${name}: ${e.message}` : e.message;
}

export const CONNECTING_TEXT = '正在连接下载服务器...';

/**
 * The line under the Node.js download's bar: connecting until its first bytes arrive (before them
 * the program has only said that the install began), then the bytes as `bytes` words them, or the
 * step that followed.
 */
export function nodeDownloadLine(
  step: InstallProgressEvent | null | undefined,
  bytes: (e: InstallProgressEvent) => string = downloadText,
): string {
  if (!step || step.stage === 'install') return CONNECTING_TEXT;
  return step.stage === 'download' ? bytes(step) : stageLine(step);
}

/** Listens to the installation steps; resolves to the function that stops listening. */
export function listenInstallProgress(handler: (e: InstallProgressEvent) => void): Promise<() => void> {
  return listen<InstallProgressEvent>(INSTALL_PROGRESS_EVENT, (payload) => {
    if (payload && typeof payload.packageName === 'string' && typeof payload.stage === 'string') handler(payload);
  });
}
