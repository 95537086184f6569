// Short notices at the top of the window (antd's message). The shell mounts antd's <App>, which
// hands its message instance to setToastApi; before that, antd's static message is used. The
// mark beside the text comes from lib/antd (antd's own is named in English).
import { message } from 'antd';
import type { MessageInstance } from 'antd/es/message/interface';
import { statusIcon } from './antd';

let api: MessageInstance | null = null;

export function setToastApi(instance: MessageInstance | null): void {
  api = instance;
}

function current(): MessageInstance {
  return api ?? (message as unknown as MessageInstance);
}

type Kind = 'success' | 'error' | 'info' | 'warning' | 'loading';

function show(kind: Kind, text: string, key?: string): void {
  void current().open({ type: kind, content: text, key, icon: statusIcon(kind), duration: kind === 'loading' ? 0 : 3 });
}

export const toast = {
  success: (text: string, key?: string) => show('success', text, key),
  error: (text: string, key?: string) => show('error', text, key),
  info: (text: string, key?: string) => show('info', text, key),
  warning: (text: string, key?: string) => show('warning', text, key),
  loading: (text: string, key?: string) => show('loading', text, key),
  destroy: (key?: string) => current().destroy(key),
};
