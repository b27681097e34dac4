// The page store: what the screens draw, and the operations the controls
// call. It keeps nothing between runs; theme and language live in the
// back-end's settings and arrive with every snapshot.

import { isBackendGone, type Bridge } from '../bridge';
import type { InstallProgress, LogEntry, SettingsInput, SettingsPatch, Snapshot } from '../types';

// Whether the program answers: "waiting" until the first snapshot, "up"
// while it answers, "down" once it is gone (its event stream dropped or a
// call found nobody listening) until it answers again.
export type Backend = 'waiting' | 'up' | 'down';

export interface PageState {
  backend: Backend;
  snapshot: Snapshot | null;
  // Bumped at every applied snapshot, even an identical one, so that the
  // routing editor can refill on each.
  snapshotSeq: number;
  logs: LogEntry[];
  progress: InstallProgress | null;
  error: string | null;
  updateNotice: string | null;
  checkingDiag: boolean;
  // A switch on or off sent and not yet answered: the power button stays
  // disabled, so that a double click sends one request.
  powerPending: boolean;
}

export const MAX_LOGS = 200;
export const NOTICE_MS = 4500;
// While the program is gone, the page asks for a snapshot this often.
export const RETRY_MS = 2000;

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
    backend: 'waiting',
    snapshot: null,
    snapshotSeq: 0,
    logs: [],
    progress: null,
    error: null,
    updateNotice: null,
    checkingDiag: false,
    powerPending: false,
  };
  private listeners = new Set<Listener>();
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private probing = false;
  private stopped = false;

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
    const patch: Partial<PageState> = { snapshot: snap, snapshotSeq: this.state.snapshotSeq + 1, backend: 'up' };
    if (Array.isArray(snap.logs)) patch.logs = snap.logs;
    this.cancelRetry();
    this.set(patch);
    this.setDark(snap.settings?.theme === 'dark');
    // Screen readers pronounce the page in the language it is shown in.
    const root = this.env.root();
    if (root) root.lang = snap.settings?.language === 'en' ? 'en' : 'vi';
  };

  refresh = async (): Promise<void> => {
    try {
      this.applySnapshot(await this.bridge.getSnapshot());
    } catch (e) {
      if (isBackendGone(e)) {
        this.backendGone();
        return;
      }
      this.set({ error: String(e) });
      // Without any snapshot there is nothing to show but the wait: keep
      // asking, quietly.
      if (!this.state.snapshot) this.backendGone();
    }
  };

  // The program is gone: say so at once, drop what was in flight, and ask
  // again every RETRY_MS until it answers.
  private backendGone(): void {
    if (this.stopped) return;
    if (this.state.backend !== 'down') {
      this.set({ backend: 'down', progress: null, checkingDiag: false, powerPending: false });
    }
    this.scheduleRetry(RETRY_MS);
  }

  private scheduleRetry(ms: number): void {
    if (this.retryTimer !== null || this.stopped) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.probe();
    }, ms);
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }

  // One quiet attempt to reach the program again: a program started anew
  // has a new session token, taken first.
  private async probe(): Promise<void> {
    if (this.probing || this.stopped) return;
    this.probing = true;
    try {
      await this.bridge.renewSession();
      this.applySnapshot(await this.bridge.getSnapshot());
    } catch {
      this.scheduleRetry(RETRY_MS);
    } finally {
      this.probing = false;
    }
  }

  private onLink = (up: boolean): void => {
    if (!up) {
      this.backendGone();
    } else if (this.state.backend === 'down') {
      this.cancelRetry();
      void this.probe();
    }
  };

  // Start-up: first read and the three subscriptions. Returns the teardown.
  start = (): (() => void) => {
    this.stopped = false;
    void this.refresh();
    const offs = [
      this.bridge.onLink(this.onLink),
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
      this.stopped = true;
      this.cancelRetry();
    };
  };

  // What the user may do: the program answers and a snapshot is held.
  private ready(): boolean {
    return this.state.backend === 'up' && this.state.snapshot !== null;
  }

  // A failure: the program's words in the error strip, or, when nobody
  // answered, the "not running" state instead of a network message.
  private failed(e: unknown): boolean {
    if (isBackendGone(e)) {
      this.backendGone();
      return false;
    }
    this.set({ error: errorText(e) });
    return true;
  }

  private async run(op: () => Promise<Snapshot>): Promise<boolean> {
    this.set({ error: null });
    try {
      this.applySnapshot(await op());
      return true;
    } catch (e) {
      if (this.failed(e)) await this.refresh();
      return false;
    } finally {
      this.set({ progress: null });
    }
  }

  togglePower = async (): Promise<void> => {
    const snap = this.state.snapshot;
    if (!snap || !this.ready() || this.state.powerPending) return;
    this.set({ powerPending: true });
    try {
      await this.run(() => (snap.active ? this.bridge.disable() : this.bridge.enable()));
    } finally {
      this.set({ powerPending: false });
    }
  };

  updateSettings = async (patch: SettingsPatch): Promise<boolean> => {
    const snap = this.state.snapshot;
    if (!snap || !this.ready()) return false;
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
      this.failed(e);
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
      this.failed(e);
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
      if (this.failed(e)) await this.refresh();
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
