// Opens an address in the browser; when that cannot be done the toast says why and gives the
// address, so that the user can open it by hand.
import { openUrl } from './bridge';
import { errorMessage } from './errors';
import { log } from './log';
import { openFailureReason } from './openFailure';
import { toast } from './toast';

export async function openLink(url: string, tag: string): Promise<void> {
  try {
    await openUrl(url);
  } catch (e) {
    log(tag, '打开浏览器失败', e);
    toast.error(`打开浏览器失败: ${openFailureReason(errorMessage(e))}。请在浏览器中打开 ${url}`);
  }
}
