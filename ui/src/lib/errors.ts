// The one way the page turns a failure into the text it shows: the message of whatever a command,
// a store call or a helper rejected with (the bridge rejects with an Error), without the tag that
// heads the program's log line of it ("[FileServer] "), or `fallback` when there is none.
import { asError } from './bridge';

// One or more bracketed log tags at the very start: a word of ASCII letters, digits and "_".
const LOG_TAGS = /^(\[[A-Za-z][A-Za-z0-9_]*\]\s*)+/;

export function errorMessage(e: unknown, fallback = ''): string {
  if (e === null || e === undefined) return fallback;
  return asError(e).message.replace(LOG_TAGS, '') || fallback;
}

// The back end names what a start of the services lacks by its settings key ("配置缺失:
// auth.saved_key (客户端密钥)"); the keys that only the sign-in writes mean that the user has not
// signed in, and the page says that instead of the key.
const SIGN_IN_KEYS = /配置缺失: (auth\.saved_key|lanproxy\.server_host|lanproxy\.server_port)(?![\w.])/;

export function serviceStartFailure(message: string): string {
  return SIGN_IN_KEYS.test(message) ? '尚未登录，请先登录账号后再启动服务' : message;
}
