// Small pieces shared by the wizard's pages.
import type { DependencyStatus } from '../lib/dependencies';

export type WizardStep = 1 | 2;

export function isReady(status: DependencyStatus | undefined): boolean {
  return status === 'installed' || status === 'bundled';
}

// The message of whatever a command or store call rejected with, or `fallback` when it has none.
export function errorMessage(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e) return e;
  return fallback;
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => window.setTimeout(resolve, ms));
}
