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
