// Placeholder until the version comparison lands.
export function isNewerVersion(_current: string, _latest: string): boolean {
  return false;
}
