// Dotted version comparison for "is the registry's version newer than the one installed?".
// Parts are compared as numbers, a missing part counts as 0; a part that is not a number is
// neither greater nor smaller, so it never decides the answer on its own.
function parts(version: string): number[] {
  return String(version).trim().split('.').map((p) => (p.trim() === '' ? Number.NaN : Number(p)));
}

export function isNewerVersion(current: string, latest: string): boolean {
  const a = parts(current);
  const b = parts(latest);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i += 1) {
    const x = i < a.length ? a[i] : 0;
    const y = i < b.length ? b[i] : 0;
    if (y > x) return true;
    if (y < x) return false;
  }
  return false;
}

/** A minimum as the page names it: a whole major release by its number alone ("22.0.0" is "22"). */
export function minimumText(version: string): string {
  return version.replace(/^(\d+)\.0\.0$/, '$1');
}
