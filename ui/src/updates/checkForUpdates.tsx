import { Modal } from '../lib/antd';
import {
  listen,
  restartApp,
  updaterCheck,
  updaterDownloadAndInstall,
  UPDATE_END_EVENT,
  UPDATE_PROGRESS_EVENT,
  UPDATES_NOT_SET_UP,
} from '../lib/bridge';
import type { UpdateEnd, UpdateProgressEvent } from '../lib/bridge';
import { errorMessage } from '../lib/errors';
import { log } from '../lib/log';
import { toast } from '../lib/toast';
import ReleaseNotes from './ReleaseNotes';

// The dialog of an installation under way: it cannot be closed; its text follows the download.
function progressDialog() {
  const dialog = Modal.info({
    title: '正在更新...',
    content: <span data-testid="update-progress">正在下载更新包，请稍候...</span>,
    closable: false,
    maskClosable: false,
    keyboard: false,
    footer: null,
  });
  const show = (text: string) => dialog.update({ content: <span data-testid="update-progress">{text}</span> });
  const fail = (e: unknown) => {
    log('Updater', '更新失败', e);
    dialog.destroy();
    Modal.error({ title: '更新失败', content: `更新过程中出现错误: ${errorMessage(e)}` });
  };
  const restartSoon = async () => {
    show('更新完成，即将重启应用...');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await restartApp();
  };
  return { show, fail, restartSoon };
}

const percentText = (downloaded: number, total: number) => `正在下载更新包... ${Math.round((downloaded / total) * 100)}%`;

// Downloads and installs with a dialog that cannot be closed, then restarts the program.
async function runUpdate(): Promise<void> {
  const dialog = progressDialog();
  let total: number | undefined;
  let downloaded = 0;
  const onEvent = (e: UpdateProgressEvent) => {
    if (e.event === 'Started') {
      total = e.data?.contentLength || undefined;
      downloaded = 0;
    } else if (e.event === 'Progress') {
      downloaded += e.data?.chunkLength ?? 0;
      if (total) dialog.show(percentText(downloaded, total));
    } else if (e.event === 'Finished') {
      dialog.show('下载完成，正在安装...');
    }
  };
  try {
    await updaterDownloadAndInstall(onEvent);
    await dialog.restartSoon();
  } catch (e) {
    dialog.fail(e);
  }
}

// An installation that an earlier load of the page started (this one was loaded anew while it
// ran): the same dialog again, fed by the program's events, to the same end.
async function followUpdate(under: { downloaded: number; total: number }): Promise<void> {
  const dialog = progressDialog();
  const progress = (downloaded: number, total: number) => {
    if (total > 0 && downloaded >= total) dialog.show('下载完成，正在安装...');
    else if (total > 0) dialog.show(percentText(downloaded, total));
  };
  progress(under.downloaded, under.total);
  let settle: (end: UpdateEnd) => void = () => undefined;
  const ended = new Promise<UpdateEnd>((resolve) => {
    settle = resolve;
  });
  const stops = await Promise.all([
    listen<{ downloaded?: number; total?: number }>(UPDATE_PROGRESS_EVENT, (p) => progress(p?.downloaded ?? 0, p?.total ?? 0)),
    listen<UpdateEnd>(UPDATE_END_EVENT, (end) => settle(end ?? {})),
  ]).catch((e: unknown) => {
    settle({ error: errorMessage(e) });
    return [] as Array<() => void>;
  });
  // The end may have come before the page listened: asked once more, the program says.
  try {
    const now = await updaterCheck();
    if (now && typeof now === 'object' && 'pending' in now) {
      if (now.pending === 'installed') settle({ version: now.version });
    } else {
      settle({ error: '更新未完成，请重新检查更新' });
    }
  } catch (e) {
    settle({ error: errorMessage(e) });
  }
  const end = await ended;
  for (const stop of stops) stop();
  if (end.version !== undefined && !end.error) {
    await dialog.restartSoon();
  } else {
    dialog.fail(end.error ?? '');
  }
}

// A new version is in place and waits for the program's restart: it is not offered again.
function offerRestart(version: string): void {
  Modal.confirm({
    title: '更新已安装',
    content: <span data-testid="update-installed">{`新版本 v${version} 已安装，重启应用后生效。`}</span>,
    okText: '立即重启',
    cancelText: '稍后重启',
    onOk: () => {
      void restartApp();
    },
  });
}

export const UPDATES_OFF_TEXT = '此版本未配置更新公钥，无法检查和安装更新';

// Asks the updater for a newer version; `manual` checks report "none" and failures as toasts.
// False when updates are not set up (no key in the program's configuration).
export async function checkForUpdates(manual: boolean): Promise<boolean> {
  let update;
  try {
    update = await updaterCheck();
  } catch (e) {
    log('Updater', '检查更新失败', e);
    if (manual) toast.error('检查更新失败，请检查网络连接');
    return true;
  }
  if (update === UPDATES_NOT_SET_UP) {
    if (manual) toast.info(UPDATES_OFF_TEXT);
    return false;
  }
  if (update && 'pending' in update) {
    if (update.pending === 'installed') offerRestart(update.version);
    else void followUpdate(update);
    return true;
  }
  if (!update) {
    if (manual) toast.success('当前已是最新版本');
    return true;
  }
  Modal.confirm({
    title: `发现新版本 v${update.version}`,
    width: 440,
    okText: '立即更新',
    cancelText: '稍后再说',
    content: <ReleaseNotes notes={update.body} />,
    onOk: () => {
      void runUpdate();
    },
  });
  return true;
}
