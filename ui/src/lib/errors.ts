// The one way the page turns a failure into the text it shows: the message of whatever a command,
// a store call or a helper rejected with (the bridge rejects with an Error), or `fallback` when
// there is none.
import { asError } from './bridge';

export function errorMessage(e: unknown, fallback = ''): string {
  if (e === null || e === undefined) return fallback;
  return asError(e).message || fallback;
}
