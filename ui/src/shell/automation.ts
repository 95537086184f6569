// Hooks for the WebDriver tests: only present when the page is driven by automation.
import { getUserInfo, isSignedIn, login, logout, syncConfig } from '../lib/cloud';

declare global {
  interface Window {
    __brelmUi?: Record<string, unknown>;
  }
}

export function installAutomationHooks(): void {
  if (!navigator.webdriver || window.__brelmUi) return;
  window.__brelmUi = Object.freeze({ login, logout, syncConfig, isSignedIn, getUserInfo });
}
