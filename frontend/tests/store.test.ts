import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildSettingsInput, errorText, MAX_LOGS, NOTICE_MS, PageStore, type StoreEnv } from '../src/store/store';
import { FakeBridge, flush, logEntries, snapshot } from './helpers';

let bridge: FakeBridge;
let store: PageStore;
let root: HTMLElement;
let clipboard: { writeText: ReturnType<typeof vi.fn<(text: string) => Promise<void>>> } | undefined;

beforeEach(() => {
  bridge = new FakeBridge();
  root = document.createElement('html');
  clipboard = { writeText: vi.fn(async (_t: string) => {}) };
  const env: StoreEnv = { root: () => root, clipboard: () => clipboard };
  store = new PageStore(bridge, env);
});

afterEach(() => {
  vi.useRealTimers();
});

async function started() {
  store.start();
  await flush();
}

describe('settings input completion', () => {
  it('takes the patch, else the stored settings, else the defaults', () => {
    const snap = snapshot({
      settings: { proxy_port: 41000, enable_chrome: true, theme: 'dark', domains: ['a.example'], default_action: 'warp' },
    });
    expect(buildSettingsInput({ language: 'en' }, snap)).toEqual({
      enable_edge: true,
      enable_chrome: true,
      cleanup_on_exit: true,
      proxy_port: 41000,
      theme: 'dark',
      language: 'en',
      routing_mode: 'all',
      domains: ['a.example'],
      rules: [],
      default_action: 'warp',
    });
  });

  it('fills empty or missing stored values with the defaults', () => {
    const snap = snapshot();
    const s = snap.settings as unknown as Record<string, unknown>;
    s.theme = '';
    delete s.language;
    s.routing_mode = undefined;
    s.domains = null;
    s.rules = null;
    s.default_action = '';
    const input = buildSettingsInput({ enable_edge: false }, snap);
    expect(input).toMatchObject({
      enable_edge: false,
      theme: 'light',
      language: 'vi',
      routing_mode: 'all',
      domains: [],
      rules: [],
      default_action: 'direct',
    });
    expect(Object.keys(input)).toEqual([
      'enable_edge',
      'enable_chrome',
      'cleanup_on_exit',
      'proxy_port',
      'theme',
      'language',
      'routing_mode',
      'domains',
      'rules',
      'default_action',
    ]);
  });

  it('sends an empty list from the patch rather than the stored one', () => {
    const snap = snapshot({ settings: { domains: ['a.example'] } });
    expect(buildSettingsInput({ domains: [] }, snap).domains).toEqual([]);
  });
});

describe('snapshot application and events', () => {
  it('applies the first snapshot, its logs and its theme', async () => {
    bridge.current = snapshot({ settings: { theme: 'dark' }, logs: logEntries(3) });
    await started();
    expect(store.getState().snapshot).toBe(bridge.current);
    expect(store.getState().logs).toHaveLength(3);
    expect(root.classList.contains('dark')).toBe(true);
    bridge.emit('state:updated', snapshot());
    expect(root.classList.contains('dark')).toBe(false);
  });

  it('keeps the loading state and shows the failure when the first read fails', async () => {
    bridge.getSnapshot.mockRejectedValueOnce(new Error('Failed to fetch'));
    await started();
    expect(store.getState().snapshot).toBeNull();
    expect(store.getState().error).toBe('Error: Failed to fetch');
  });

  it('caps the log at 200 and lets a snapshot replace it', async () => {
    bridge.current = snapshot({ logs: logEntries(MAX_LOGS) });
    await started();
    bridge.emit('log:entry', { time: '10:00:01', level: 'ok', module: 'warp', message: 'new' });
    const logs = store.getState().logs;
    expect(logs).toHaveLength(200);
    expect(logs[0].message).toBe('entry 2');
    expect(logs[199].message).toBe('new');
    bridge.emit('state:updated', snapshot({ logs: logEntries(5, 100) }));
    expect(store.getState().logs.map((e) => e.message)).toEqual(logEntries(5, 100).map((e) => e.message));
  });

  it('holds install progress until the done stage', async () => {
    await started();
    bridge.emit('install:progress', { stage: 'download', percent: 10, message: 'tải' });
    expect(store.getState().progress).toEqual({ stage: 'download', percent: 10, message: 'tải' });
    bridge.emit('install:progress', { stage: 'done', percent: 100, message: 'xong' });
    expect(store.getState().progress).toBeNull();
  });

  it('removes its subscriptions when the page goes away', async () => {
    const stop = store.start();
    await flush();
    stop();
    bridge.emit('state:updated', snapshot({ version: 'later' }));
    expect(store.getState().snapshot?.version).toBe('1.3.0');
    expect([...bridge.handlers.values()].every((s) => s.size === 0)).toBe(true);
  });

  it('never polls', async () => {
    vi.useFakeTimers();
    store.start();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(bridge.getSnapshot).toHaveBeenCalledTimes(1);
  });
});

describe('run wrapper operations', () => {
  it('togglePower enables when inactive and disables when active', async () => {
    await store.togglePower();
    expect(bridge.enable).not.toHaveBeenCalled();
    await started();
    await store.togglePower();
    expect(bridge.enable).toHaveBeenCalledTimes(1);
    bridge.current = snapshot({ active: true });
    bridge.emit('state:updated', bridge.current);
    await store.togglePower();
    expect(bridge.disable).toHaveBeenCalledTimes(1);
  });

  it('shows the failure, re-reads the snapshot and clears progress', async () => {
    await started();
    bridge.emit('install:progress', { stage: 'download', percent: 50, message: '' });
    bridge.enable.mockRejectedValueOnce(new Error('chưa chọn trình duyệt nào'));
    const reads = bridge.getSnapshot.mock.calls.length;
    await store.togglePower();
    expect(store.getState().error).toBe('chưa chọn trình duyệt nào');
    expect(bridge.getSnapshot.mock.calls.length).toBe(reads + 1);
    expect(store.getState().progress).toBeNull();
  });

  it('clears the error and progress on success', async () => {
    await started();
    bridge.emit('install:progress', { stage: 'download', percent: 50, message: '' });
    bridge.resetRecovery.mockRejectedValueOnce('x');
    await store.resetRecovery();
    expect(store.getState().error).toBe('x');
    await store.resetRecovery();
    expect(store.getState().error).toBeNull();
    expect(store.getState().progress).toBeNull();
  });

  it('updateSettings without a snapshot sends nothing', async () => {
    expect(await store.updateSettings({ theme: 'dark' })).toBe(false);
    expect(bridge.updateSettings).not.toHaveBeenCalled();
  });

  it('turns dark at once, even when the update fails, and the re-read restores', async () => {
    await started();
    let release!: () => void;
    bridge.updateSettings.mockImplementationOnce(
      () => new Promise((_, rej) => (release = () => rej(new Error('lỗi lưu')))),
    );
    const p = store.toggleTheme();
    expect(root.classList.contains('dark')).toBe(true);
    expect(bridge.updateSettings.mock.calls[0][0]).toMatchObject({ theme: 'dark' });
    release();
    expect(await p).toBe(false);
    expect(store.getState().error).toBe('lỗi lưu');
    expect(root.classList.contains('dark')).toBe(false);
  });

  it('setLanguage sends a complete input with the language', async () => {
    await started();
    expect(await store.setLanguage('en')).toBe(true);
    expect(bridge.updateSettings).toHaveBeenCalledWith(buildSettingsInput({ language: 'en' }, bridge.current));
  });
});

describe('other operations', () => {
  it('runDiagnostics flags the run and does not re-read on failure', async () => {
    await started();
    let release!: () => void;
    bridge.runDiagnostics.mockImplementationOnce(() => new Promise((_, rej) => (release = () => rej(new Error('x')))));
    const p = store.runDiagnostics();
    expect(store.getState().checkingDiag).toBe(true);
    release();
    await p;
    expect(store.getState().checkingDiag).toBe(false);
    expect(store.getState().error).toBe('x');
    expect(bridge.getSnapshot).toHaveBeenCalledTimes(1);
  });

  it('shows an update check that found nothing as a notice for 4.5 s', async () => {
    vi.useFakeTimers();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    bridge.current = snapshot({ update: { available: false, message: 'Bạn đang dùng bản mới nhất' } });
    await store.checkForUpdate();
    expect(store.getState().updateNotice).toBe('Bạn đang dùng bản mới nhất');
    await vi.advanceTimersByTimeAsync(NOTICE_MS - 1);
    expect(store.getState().updateNotice).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getState().updateNotice).toBeNull();
  });

  it('shows no notice when an update is available or the check fails', async () => {
    await started();
    bridge.current = snapshot({ update: { available: true, latest_version: '1.4.0', message: 'Có bản 1.4.0' } });
    await store.checkForUpdate();
    expect(store.getState().updateNotice).toBeNull();
    bridge.applyUpdate.mockRejectedValueOnce(new Error('tải thất bại'));
    const reads = bridge.getSnapshot.mock.calls.length;
    await store.applyUpdate();
    expect(store.getState().error).toBe('tải thất bại');
    expect(store.getState().updateNotice).toBeNull();
    expect(bridge.getSnapshot.mock.calls.length).toBe(reads + 1);
  });

  it.each([
    ['openBrowser', () => store.openBrowser('edge', true), 'openBrowser'],
    ['openOrvantix', () => store.openOrvantix(), 'openOrvantix'],
    ['openUpdatePage', () => store.openUpdatePage(), 'openUpdatePage'],
    ['hideToTray', () => store.hideToTray(), 'hideToTray'],
  ] as const)('%s shows its failure in the error strip', async (_n, call, op) => {
    bridge[op].mockRejectedValueOnce(new Error('không mở được'));
    await call();
    expect(store.getState().error).toBe('không mở được');
    store.clearError();
    expect(store.getState().error).toBeNull();
  });

  it('copyLogs copies the whole text, and fails quietly without a clipboard', async () => {
    expect(await store.copyLogs()).toBe(true);
    expect(clipboard!.writeText).toHaveBeenCalledWith('log text');
    clipboard = undefined;
    expect(await store.copyLogs()).toBe(false);
    clipboard = { writeText: vi.fn(async (_t: string) => Promise.reject(new Error("denied"))) };
    expect(await store.copyLogs()).toBe(false);
    expect(store.getState().error).toBeNull();
  });

  it('error text is the message of an error, else the string form', () => {
    expect(errorText(new Error('a'))).toBe('a');
    expect(errorText('b')).toBe('b');
    expect(errorText(42)).toBe('42');
  });
});
