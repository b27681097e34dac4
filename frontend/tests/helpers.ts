import { vi } from 'vitest';
import type { Bridge } from '../src/bridge';
import type { LogEntry, SettingsInput, Snapshot } from '../src/types';
import { baseSnapshot } from '../tools/snapshot-fixture.mjs';

export { baseSnapshot };

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? DeepPartial<T[K]> | T[K] : T[K] };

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

  linkHandlers = new Set<(up: boolean) => void>();
  onLink = vi.fn((h: (up: boolean) => void) => {
    this.linkHandlers.add(h);
    return () => this.linkHandlers.delete(h);
  });
  renewSession = vi.fn(async () => {});

  // The event stream opens (true) or drops (false).
  link(up: boolean): void {
    for (const h of this.linkHandlers) h(up);
  }
}

// Lets pending promise chains settle; works the same under fake timers.
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
