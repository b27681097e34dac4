// The page's bridge: one function per Controller operation, each working
// in whichever host is present at the moment of the call.

import type { SettingsInput, Snapshot } from '../types';
import { desktopController } from './host';
import { webRequest } from './web';
import { onEvent as onEventImpl } from './events';

export { onEvent } from './events';
export { isDesktopHost } from './host';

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
}

const post = (path: string, body: unknown = {}) => webRequest<unknown>('POST', path, body);
const postSnapshot = (path: string, body: unknown = {}) => webRequest<Snapshot>('POST', path, body);

export const bridge: Bridge = {
  getSnapshot: () => desktopController()?.GetSnapshot() ?? webRequest<Snapshot>('GET', '/api/snapshot'),
  installWarp: () => desktopController()?.InstallWarp() ?? postSnapshot('/api/install'),
  enable: () => desktopController()?.Enable() ?? postSnapshot('/api/enable'),
  disable: () => desktopController()?.Disable() ?? postSnapshot('/api/disable'),
  resetRecovery: () => desktopController()?.ResetRecovery() ?? postSnapshot('/api/reset'),
  runDiagnostics: () => desktopController()?.RunDiagnostics() ?? postSnapshot('/api/diagnostics'),
  updateSettings: (input) => desktopController()?.UpdateSettings(input) ?? postSnapshot('/api/settings', input),
  openBrowser: async (target, isolated) => {
    const c = desktopController();
    if (c) return c.OpenBrowser(target, isolated);
    await post('/api/open-browser', { target, isolated });
  },
  openOrvantix: async () => {
    const c = desktopController();
    if (c) return c.OpenOrvantix();
    await post('/api/open-orvantix');
  },
  openUpdatePage: async () => {
    const c = desktopController();
    if (c) return c.OpenUpdatePage();
    await post('/api/update/open-page');
  },
  checkForUpdate: () => desktopController()?.CheckForUpdate() ?? postSnapshot('/api/update/check'),
  applyUpdate: () => desktopController()?.ApplyUpdate() ?? postSnapshot('/api/update/apply'),
  // The web host has no tray window to hide into from the page.
  hideToTray: async () => {
    const c = desktopController();
    if (c) return c.HideToTray();
  },
  getLogsText: async () => {
    const c = desktopController();
    if (c) return c.GetLogsText();
    const r = await webRequest<{ text?: unknown } | null>('GET', '/api/logs');
    const text = r && typeof r === 'object' ? r.text : undefined;
    return typeof text === 'string' ? text : '';
  },
  onEvent: (name, handler) => onEventImpl(name, handler),
};
