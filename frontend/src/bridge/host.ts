// The two hosts the page can run in. The desktop shell injects
// `window.dovrelinth.Controller` (the Controller's public operations as
// promise-returning functions) and `window.dovrelinth.EventsOn` (subscribe to
// an event name; returns the unsubscribe function). Without them the page is
// in the web host and talks to the loopback server instead.

import type { SettingsInput, Snapshot } from '../types';

export interface DesktopController {
  GetSnapshot(): Promise<Snapshot>;
  InstallWarp(): Promise<Snapshot>;
  Enable(): Promise<Snapshot>;
  Disable(): Promise<Snapshot>;
  ResetRecovery(): Promise<Snapshot>;
  RunDiagnostics(): Promise<Snapshot>;
  UpdateSettings(input: SettingsInput): Promise<Snapshot>;
  OpenBrowser(target: string, isolated: boolean): Promise<void>;
  OpenOrvantix(): Promise<void>;
  OpenUpdatePage(): Promise<void>;
  CheckForUpdate(): Promise<Snapshot>;
  ApplyUpdate(): Promise<Snapshot>;
  HideToTray(): Promise<void>;
  GetLogsText(): Promise<string>;
}

export type Unsubscribe = () => void;
export type EventsOnFunc = (name: string, handler: (payload: unknown) => void) => Unsubscribe;

export interface DesktopShell {
  Controller?: DesktopController;
  EventsOn?: EventsOnFunc;
}

declare global {
  interface Window {
    dovrelinth?: DesktopShell;
  }
}

// Looked up at every call: the shell may inject its objects after the
// script has started, so the answer is never cached.
export function desktopController(): DesktopController | undefined {
  const c = typeof window !== 'undefined' ? window.dovrelinth?.Controller : undefined;
  return c ?? undefined;
}

export function isDesktopHost(): boolean {
  return desktopController() !== undefined;
}

export function desktopEventsOn(): EventsOnFunc | undefined {
  const f = typeof window !== 'undefined' ? window.dovrelinth?.EventsOn : undefined;
  return typeof f === 'function' ? f : undefined;
}
