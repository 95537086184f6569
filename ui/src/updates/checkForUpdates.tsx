import { Modal } from 'antd';
import { restartApp, updaterCheck, updaterDownloadAndInstall, UPDATES_NOT_SET_UP } from '../lib/bridge';
import type { UpdateProgressEvent } from '../lib/bridge';
import { errorMessage } from '../lib/errors';
import { log } from '../lib/log';
import { toast } from '../lib/toast';
import ReleaseNotes from './ReleaseNotes';

// Downloads and installs with a dialog that cannot be closed, then restarts the program.
async function runUpdate(): Promise<void> {
  const progress = Modal.info({
    title: '正在更新...',
    content: <span data-testid="update-progress">正在下载更新包，请稍候...</span>,
    closable: false,
    maskClosable: false,
    keyboard: false,
    footer: null,
  });
  const show = (text: string) => progress.update({ content: <span data-testid="update-progress">{text}</span> });
  let total: number | undefined;
  let downloaded = 0;
  const onEvent = (e: UpdateProgressEvent) => {
    if (e.event === 'Started') {
      total = e.data?.contentLength || undefined;
      downloaded = 0;
    } else if (e.event === 'Progress') {
      downloaded += e.data?.chunkLength ?? 0;
      if (total) show(`正在下载更新包... ${Math.round((downloaded / total) * 100)}%`);
    } else if (e.event === 'Finished') {
      show('下载完成，正在安装...');
    }
  };
  try {
    await updaterDownloadAndInstall(onEvent);
    show('更新完成，即将重启应用...');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await restartApp();
  } catch (e) {
    log('Updater', '更新失败', e);
    progress.destroy();
    Modal.error({ title: '更新失败', content: `更新过程中出现错误: ${errorMessage(e)}` });
  }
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
