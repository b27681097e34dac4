import { vi } from 'vitest';
import type { Bridge } from '../src/bridge';
import type { LogEntry, SettingsInput, Snapshot } from '../src/types';

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? DeepPartial<T[K]> | T[K] : T[K] };

export function baseSnapshot(): Snapshot {
  return {
    version: '1.3.0',
    elevated: false,
    busy: false,
    active: false,
    settings: {
      proxy_port: 40000,
      enable_edge: true,
      enable_chrome: false,
      cleanup_on_exit: true,
      theme: 'light',
      language: 'vi',
      routing_mode: 'all',
      domains: [],
      rules: [],
      default_action: 'direct',
      active: false,
      applied_port: 0,
    },
    warp_install: { installed: true, cli_path: 'built-in', version: '1.3.0', service_running: true },
    warp_status: { connected: false, state: 'Disconnected', mode: 'WarpProxy', proxy_port: 40000, registered: false },
    edge: { kind: 'edge', installed: true, exe_path: 'C:\\edge.exe', active: false },
    chrome: { kind: 'chrome', installed: true, exe_path: 'C:\\chrome.exe', active: false },
    guard: { safe: true, reason: '' },
    diagnostics: {
      checked_at: '10:00:00',
      direct: { ok: true, ip: '198.51.100.7', warp: 'off', colo: 'HAN', loc: 'VN', latency_ms: 31 },
      proxy: { ok: false, ip: '', warp: '', colo: '', loc: '', latency_ms: 0 },
      port_open: false,
    },
    update: {
      current_version: '1.3.0',
      available: false,
      checking: false,
      updating: false,
      progress: 0,
      manifest_url: 'https://updates.invalid/manifest.json',
    },
    logs: [],
    home_url: 'https://orvantix.example/',
  };
}

function merge<T>(base: T, over: unknown): T {
  if (over === undefined) return base;
  if (over === null || typeof over !== 'object' || Array.isArray(over) || base === null || typeof base !== 'object') {
    return over as T;
  }
  const out: Record<string, unknown> = { ...(base as Record<string, unknown>) };
  for (const [k, v] of Object.entries(over as Record<string, unknown>)) {
    out[k] = merge((base as Record<string, unknown>)[k], v);
  }
  return out as T;
}

export function snapshot(over: DeepPartial<Snapshot> = {}): Snapshot {
  return merge(baseSnapshot(), over);
}

export function logEntries(n: number, from = 1): LogEntry[] {
  return Array.from({ length: n }, (_, i) => ({
    time: '10:00:00',
    level: 'info',
    module: 'app',
    message: `entry ${from + i}`,
  }));
}

// A bridge whose operations are spies and whose events the test emits.
export class FakeBridge implements Bridge {
  handlers = new Map<string, Set<(p: unknown) => void>>();
  current: Snapshot = snapshot();

  getSnapshot = vi.fn(async () => this.current);
  installWarp = vi.fn(async () => this.current);
  enable = vi.fn(async () => this.current);
  disable = vi.fn(async () => this.current);
  resetRecovery = vi.fn(async () => this.current);
  runDiagnostics = vi.fn(async () => this.current);
  // Stores what it is sent, as the back-end would.
  updateSettings = vi.fn(async (input: SettingsInput) => {
    this.current = { ...this.current, settings: { ...this.current.settings, ...input } };
    return this.current;
  });
  openBrowser = vi.fn(async (_t: string, _i: boolean) => {});
  openOrvantix = vi.fn(async () => {});
  openUpdatePage = vi.fn(async () => {});
  checkForUpdate = vi.fn(async () => this.current);
  applyUpdate = vi.fn(async () => this.current);
  hideToTray = vi.fn(async () => {});
  getLogsText = vi.fn(async () => 'log text');

  onEvent = vi.fn((name: string, h: (p: unknown) => void) => {
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(h);
    return () => set!.delete(h);
  });

  emit(name: string, payload: unknown): void {
    for (const h of this.handlers.get(name) ?? []) h(payload);
  }
}

// Lets pending promise chains settle; works the same under fake timers.
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
