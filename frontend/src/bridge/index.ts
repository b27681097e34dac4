// The page's bridge: one function per Controller operation, each working
// in whichever host is present at the moment of the call.

import type { SettingsInput, Snapshot } from '../types';
import { desktopController, type DesktopController } from './host';
import { renewSessionToken, webRequest } from './web';
import { onEvent as onEventImpl, onLink as onLinkImpl } from './events';

export { onEvent, onLink } from './events';
export { isDesktopHost } from './host';
export { isBackendGone } from './web';

export interface Bridge {
  getSnapshot(): Promise<Snapshot>;
  installWarp(): Promise<Snapshot>;
  enable(): Promise<Snapshot>;
  disable(): Promise<Snapshot>;
  resetRecovery(): Promise<Snapshot>;
  runDiagnostics(): Promise<Snapshot>;
  updateSettings(input: SettingsInput): Promise<Snapshot>;
  openBrowser(target: string, isolated: boolean): Promise<void>;
  openOrvantix(): Promise<void>;
  openUpdatePage(): Promise<void>;
  checkForUpdate(): Promise<Snapshot>;
  applyUpdate(): Promise<Snapshot>;
  hideToTray(): Promise<void>;
  getLogsText(): Promise<string>;
  onEvent(name: string, handler: (payload: unknown) => void): () => void;
  // The event stream's state (web host only): true when it opens, false
  // when it drops.
  onLink(handler: (up: boolean) => void): () => void;
  // Before talking to a program that came back: take its new session token.
  renewSession(): Promise<void>;
}

// Desktop when the shell's bridge object is there at the moment of the
// call, web otherwise.
function via<T>(desktop: (c: DesktopController) => Promise<T>, web: () => Promise<T>): Promise<T> {
  const c = desktopController();
  return c ? desktop(c) : web();
}

const postSnapshot = (path: string, body: unknown = {}) => webRequest<Snapshot>('POST', path, body);
const postNothing = async (path: string, body: unknown = {}) => {
  await webRequest<unknown>('POST', path, body);
};

export const bridge: Bridge = {
  getSnapshot: () => via((c) => c.GetSnapshot(), () => webRequest<Snapshot>('GET', '/api/snapshot')),
  installWarp: () => via((c) => c.InstallWarp(), () => postSnapshot('/api/install')),
  enable: () => via((c) => c.Enable(), () => postSnapshot('/api/enable')),
  disable: () => via((c) => c.Disable(), () => postSnapshot('/api/disable')),
  resetRecovery: () => via((c) => c.ResetRecovery(), () => postSnapshot('/api/reset')),
  runDiagnostics: () => via((c) => c.RunDiagnostics(), () => postSnapshot('/api/diagnostics')),
  updateSettings: (input) => via((c) => c.UpdateSettings(input), () => postSnapshot('/api/settings', input)),
  openBrowser: (target, isolated) =>
    via(
      (c) => c.OpenBrowser(target, isolated),
      () => postNothing('/api/open-browser', { target, isolated }),
    ),
  openOrvantix: () => via((c) => c.OpenOrvantix(), () => postNothing('/api/open-orvantix')),
  openUpdatePage: () => via((c) => c.OpenUpdatePage(), () => postNothing('/api/update/open-page')),
  checkForUpdate: () => via((c) => c.CheckForUpdate(), () => postSnapshot('/api/update/check')),
  applyUpdate: () => via((c) => c.ApplyUpdate(), () => postSnapshot('/api/update/apply')),
  // The web host has no tray window for the page to hide into.
  hideToTray: () => via((c) => c.HideToTray(), async () => {}),
  getLogsText: () =>
    via(
      (c) => c.GetLogsText(),
      async () => {
        const r = await webRequest<{ text?: unknown } | null>('GET', '/api/logs');
        const text = r && typeof r === 'object' ? r.text : undefined;
        return typeof text === 'string' ? text : '';
      },
    ),
  onEvent: (name, handler) => onEventImpl(name, handler),
  onLink: (handler) => onLinkImpl(handler),
  renewSession: () => via(async () => {}, renewSessionToken),
};
