// Placeholder until the workspace path helpers land.
export function isAbsolutePath(text: string): boolean {
  return text.trim().startsWith('/');
}

export function normalizeWorkspacePath(text: string): string {
  return text.trim();
}
