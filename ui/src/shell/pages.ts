// The main window's pages and the menu entries that open them (logs has no entry).
export type PageKey = 'client' | 'settings' | 'dependencies' | 'about' | 'logs';

export const PAGE_KEYS: readonly PageKey[] = ['client', 'settings', 'dependencies', 'logs', 'about'];

export const MENU_ENTRIES: ReadonlyArray<{ key: PageKey; label: string }> = [
  { key: 'client', label: '客户端' },
  { key: 'settings', label: '设置' },
  { key: 'dependencies', label: '依赖' },
  { key: 'about', label: '关于' },
];

export function isPageKey(key: unknown): key is PageKey {
  return typeof key === 'string' && (PAGE_KEYS as readonly string[]).includes(key);
}
