// Workspace paths as the user types or pastes them. Both Windows and POSIX forms are accepted,
// so a configuration copied between machines still validates.

// An absolute path: "/x", "\\server\share", "//server/share", or one beginning with a drive
// letter and a colon ("D:" alone passes).
export function isAbsolutePath(text: string): boolean {
  const t = (text ?? '').trim();
  if (t.length === 0) return false;
  if (t.startsWith('/') || t.startsWith('\\\\') || t.startsWith('//')) return true;
  return /^[A-Za-z]:/.test(t);
}

const QUOTES = new Set(['"', "'"]);

// Trims, drops one quote on each side (paths copied from a file manager often come quoted) and
// the trailing separators; a lone "/" stays as it is.
export function normalizeWorkspacePath(text: string): string {
  let t = (text ?? '').trim();
  if (t.length > 0 && QUOTES.has(t[0])) t = t.slice(1);
  if (t.length > 0 && QUOTES.has(t[t.length - 1])) t = t.slice(0, -1);
  if (t.length > 1) t = t.replace(/[\\/]+$/, '');
  return t;
}
