// The page store: what the screens draw, and the operations the controls
// call. It keeps nothing between runs; theme and language live in the
// back-end's settings and arrive with every snapshot.

import type { Bridge } from '../bridge';
import type { InstallProgress, LogEntry, SettingsInput, SettingsPatch, Snapshot } from '../types';

export interface PageState {
  snapshot: Snapshot | null;
  // Bumped at every applied snapshot, even an identical one, so that the
  // routing editor can refill on each.
  snapshotSeq: number;
  logs: LogEntry[];
  progress: InstallProgress | null;
  error: string | null;
  updateNotice: string | null;
  checkingDiag: boolean;
}

export const MAX_LOGS = 200;
export const NOTICE_MS = 4500;

export const SETTINGS_DEFAULTS = {
  theme: 'light',
  language: 'vi',
  routing_mode: 'all',
  default_action: 'direct',
} as const;

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// A complete SettingsInput: the patch where it speaks, else the stored
// settings, else the defaults. Booleans and the port always come from one
// of the first two (the page has no port control, so it is sent back as is).
export function buildSettingsInput(patch: SettingsPatch, snap: Snapshot): SettingsInput {
  const s = snap.settings;
  // An empty text counts as absent, as the back-end reads it.
  const present = (v: unknown) => v !== undefined && v !== null && v !== '';
  const pick = <K extends keyof SettingsInput>(k: K, def: SettingsInput[K]): SettingsInput[K] => {
    const v = patch[k];
    if (present(v)) return v as SettingsInput[K];
    const cur = (s as unknown as Record<string, unknown>)[k];
    if (present(cur)) return cur as SettingsInput[K];
    return def;
  };
  return {
    enable_edge: patch.enable_edge ?? s.enable_edge,
    enable_chrome: patch.enable_chrome ?? s.enable_chrome,
    cleanup_on_exit: patch.cleanup_on_exit ?? s.cleanup_on_exit,
    proxy_port: patch.proxy_port ?? s.proxy_port,
    theme: pick('theme', SETTINGS_DEFAULTS.theme),
    language: pick('language', SETTINGS_DEFAULTS.language),
    routing_mode: pick('routing_mode', SETTINGS_DEFAULTS.routing_mode),
    domains: pick('domains', []),
    rules: pick('rules', []),
    default_action: pick('default_action', SETTINGS_DEFAULTS.default_action),
  };
}

type Listener = () => void;

export interface StoreEnv {
  // Where the "dark" class goes; the document root in the page.
  root: () => HTMLElement | null;
  clipboard: () => { writeText(text: string): Promise<void> } | undefined;
}

const browserEnv: StoreEnv = {
  root: () => (typeof document !== 'undefined' ? document.documentElement : null),
  clipboard: () => (typeof navigator !== 'undefined' ? navigator.clipboard : undefined),
};

export class PageStore {
  private state: PageState = {
    snapshot: null,
    snapshotSeq: 0,
    logs: [],
    progress: null,
    error: null,
    updateNotice: null,
    checkingDiag: false,
  };
  private listeners = new Set<Listener>();
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly bridge: Bridge,
    private readonly env: StoreEnv = browserEnv,
  ) {}

  getState = (): PageState => this.state;

  subscribe = (l: Listener): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private set(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private setDark(dark: boolean): void {
    this.env.root()?.classList.toggle('dark', dark);
  }

  applySnapshot = (snap: Snapshot): void => {
    const patch: Partial<PageState> = { snapshot: snap, snapshotSeq: this.state.snapshotSeq + 1 };
    if (Array.isArray(snap.logs)) patch.logs = snap.logs;
    this.set(patch);
    this.setDark(snap.settings?.theme === 'dark');
  };

  refresh = async (): Promise<void> => {
    try {
      this.applySnapshot(await this.bridge.getSnapshot());
    } catch (e) {
      this.set({ error: String(e) });
    }
  };

  // Start-up: first read and the three subscriptions. Returns the teardown.
  start = (): (() => void) => {
    void this.refresh();
    const offs = [
      this.bridge.onEvent('state:updated', (p) => this.applySnapshot(p as Snapshot)),
      this.bridge.onEvent('log:entry', (p) => {
        this.set({ logs: [...this.state.logs.slice(-(MAX_LOGS - 1)), p as LogEntry] });
      }),
      this.bridge.onEvent('install:progress', (p) => {
        const prog = p as InstallProgress | null;
        this.set({ progress: prog && prog.stage !== 'done' ? prog : null });
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  };

  private async run(op: () => Promise<Snapshot>): Promise<boolean> {
    this.set({ error: null });
    try {
      this.applySnapshot(await op());
      return true;
    } catch (e) {
      this.set({ error: errorText(e) });
      await this.refresh();
      return false;
    } finally {
      this.set({ progress: null });
    }
  }

  togglePower = async (): Promise<void> => {
    const snap = this.state.snapshot;
    if (!snap) return;
    await this.run(() => (snap.active ? this.bridge.disable() : this.bridge.enable()));
  };

  updateSettings = async (patch: SettingsPatch): Promise<boolean> => {
    const snap = this.state.snapshot;
    if (!snap) return false;
    // The theme changes on screen at once, before the back-end answers.
    if (patch.theme) this.setDark(patch.theme === 'dark');
    const input = buildSettingsInput(patch, snap);
    return this.run(() => this.bridge.updateSettings(input));
  };

  toggleTheme = (): Promise<boolean> =>
    this.updateSettings({ theme: this.state.snapshot?.settings.theme === 'dark' ? 'light' : 'dark' });

  setLanguage = (lang: 'vi' | 'en'): Promise<boolean> => this.updateSettings({ language: lang });

  runDiagnostics = async (): Promise<void> => {
    this.set({ checkingDiag: true, error: null });
    try {
      this.applySnapshot(await this.bridge.runDiagnostics());
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.set({ checkingDiag: false });
    }
  };

  resetRecovery = async (): Promise<void> => {
    await this.run(() => this.bridge.resetRecovery());
  };

  private async plain(op: () => Promise<void>, clearFirst: boolean): Promise<void> {
    if (clearFirst) this.set({ error: null });
    try {
      await op();
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  openBrowser = (target: string, isolated: boolean): Promise<void> =>
    this.plain(() => this.bridge.openBrowser(target, isolated), true);

  openOrvantix = (): Promise<void> => this.plain(() => this.bridge.openOrvantix(), false);
  openUpdatePage = (): Promise<void> => this.plain(() => this.bridge.openUpdatePage(), false);
  hideToTray = (): Promise<void> => this.plain(() => this.bridge.hideToTray(), false);

  private async updateOp(op: () => Promise<Snapshot>): Promise<void> {
    this.clearNoticeTimer();
    this.set({ error: null, updateNotice: null });
    try {
      const snap = await op();
      this.applySnapshot(snap);
      const u = snap.update;
      if (u && !u.available && u.message) {
        this.set({ updateNotice: u.message });
        this.noticeTimer = setTimeout(() => {
          this.noticeTimer = null;
          this.set({ updateNotice: null });
        }, NOTICE_MS);
      }
    } catch (e) {
      this.set({ error: errorText(e) });
      await this.refresh();
    }
  }

  checkForUpdate = (): Promise<void> => this.updateOp(() => this.bridge.checkForUpdate());
  applyUpdate = (): Promise<void> => this.updateOp(() => this.bridge.applyUpdate());

  copyLogs = async (): Promise<boolean> => {
    try {
      const text = await this.bridge.getLogsText();
      const cb = this.env.clipboard();
      if (!cb || typeof cb.writeText !== 'function') return false;
      await cb.writeText(text);
      return true;
    } catch {
      return false;
    }
  };

  clearError = (): void => this.set({ error: null });

  clearUpdateNotice = (): void => {
    this.clearNoticeTimer();
    this.set({ updateNotice: null });
  };

  private clearNoticeTimer(): void {
    if (this.noticeTimer !== null) {
      clearTimeout(this.noticeTimer);
      this.noticeTimer = null;
    }
  }
}
