// Small pieces shared by the wizard's pages.
import type { DependencyStatus } from '../lib/dependencies';

export type WizardStep = 1 | 2;

export function isReady(status: DependencyStatus | undefined): boolean {
  return status === 'installed' || status === 'bundled';
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => window.setTimeout(resolve, ms));
}
