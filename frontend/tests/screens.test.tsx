import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { catalogue } from '../src/i18n';
import { PageStore } from '../src/store/store';
import type { Snapshot } from '../src/types';
import { App } from '../src/ui/App';
import { compactMode, progressFill } from '../src/ui/derive';
import { BackendGoneError } from '../src/bridge/web';
import { FakeBridge, flush, logEntries, snapshot } from './helpers';

const vi_ = catalogue.vi;
const en = catalogue.en;

let bridge: FakeBridge;

async function mount(snap: Snapshot | null) {
  bridge = new FakeBridge();
  if (snap) bridge.current = snap;
  else bridge.getSnapshot.mockImplementation(() => new Promise(() => {}));
  const store = new PageStore(bridge, {
    root: () => document.documentElement,
    clipboard: () => ({ writeText: async () => {} }),
  });
  const r = render(<App store={store} />);
  await act(flush);
  return { ...r, store };
}

const click = (el: Element) =>
  act(() => {
    fireEvent.click(el);
  });

async function push(snap: Snapshot) {
  bridge.current = snap;
  await act(() => bridge.emit('state:updated', snap));
}

beforeEach(() => {
  delete window.dovrelinth;
  document.documentElement.classList.remove('dark');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('before the first snapshot', () => {
  it('shows the loading card, a neutral badge and no role, in Vietnamese, with version 1.3.0', async () => {
    await mount(null);
    expect(screen.getByTestId('loading').textContent).toContain(vi_.loadingApp);
    // Nothing is claimed before the program has said it.
    expect(screen.getByTestId('route-badge').textContent).toBe(vi_.rdpUnknown);
    expect(screen.getByTestId('route-badge').querySelector('.dot.ok')).toBeNull();
    expect(screen.getByText('Dovrelinth · v1.3.0')).toBeTruthy();
    expect(screen.queryByTestId('connection-card')).toBeNull();
    expect((screen.getByRole('button', { name: 'English' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the program as not running when the first read finds nobody', async () => {
    bridge = new FakeBridge();
    bridge.getSnapshot.mockRejectedValue(new BackendGoneError(new TypeError('Failed to fetch')));
    const store = new PageStore(bridge, { root: () => document.documentElement, clipboard: () => undefined });
    render(<App store={store} />);
    await act(flush);
    expect(screen.getByTestId('loading').textContent).toContain(vi_.offlineTitle);
    expect(screen.getByTestId('loading').querySelector('.spinner')).toBeNull();
    expect(screen.queryByTestId('error-strip')).toBeNull();
    expect(screen.getByTestId('live').textContent).toBe(vi_.offlineTitle);
  });
});

describe('connection card', () => {
  it.each([
    ['busy without message', { busy: true }, vi_.statusWorking, vi_.orbConnecting, true],
    ['busy with message', { busy: true, busy_message: 'Đang đăng ký WARP' }, 'Đang đăng ký WARP', vi_.orbConnecting, true],
    ['active', { active: true }, vi_.statusActive, vi_.orbTapOff, false],
    ['tunnel down', { active: true, warp_status: { connected: false, state: 'Reconnecting' } }, vi_.statusReconnecting, vi_.orbTapOff, false],
    ['not installed', { warp_install: { installed: false } }, vi_.statusNotInstalled, vi_.orbInstall, false],
    ['idle', {}, vi_.statusInactive, vi_.orbTapOn, false],
  ])('%s', async (_n, over, status, caption, disabled) => {
    await mount(snapshot(over as Partial<Snapshot>));
    expect(screen.getByTestId('status-line').textContent).toBe(status);
    const power = screen.getByTestId('power') as HTMLButtonElement;
    expect(power.getAttribute('aria-label')).toBe(caption);
    expect(power.textContent).toBe(caption);
    expect(power.disabled).toBe(disabled);
  });

  it('shows the download icon when not installed, the power icon while busy', async () => {
    await mount(snapshot({ warp_install: { installed: false } }));
    const icon = () => screen.getByTestId('power').querySelector('svg')!.innerHTML;
    const download = icon();
    await push(snapshot({ warp_install: { installed: false }, busy: true }));
    expect(icon()).not.toBe(download);
    expect(screen.getByTestId('dial').querySelector('.dial-arc')).not.toBeNull();
  });

  it('toggles the power through the store', async () => {
    await mount(snapshot({ active: true }));
    await click(screen.getByTestId('power'));
    expect(bridge.disable).toHaveBeenCalledTimes(1);
  });

  it('shows version, port, gateway and the two probes', async () => {
    await mount(
      snapshot({
        active: true,
        settings: { applied_port: 41001 },
        warp_install: { installed: true, cli_path: 'C:\\warp-cli.exe', version: '2024.6' },
        guard: { safe: true, reason: '', baseline: { next_hop: '10.0.0.1' } as never },
        diagnostics: { proxy: { ok: true, ip: '104.28.0.9', warp: '', colo: 'SIN', latency_ms: 80 } },
      }),
    );
    expect(screen.getByText('127.0.0.1:41001')).toBeTruthy();
    expect(screen.getByText(/CF 2024\.6/)).toBeTruthy();
    const direct = screen.getByTestId('direct-tile');
    expect(direct.textContent).toContain('198.51.100.7');
    expect(direct.textContent).toContain('GW 10.0.0.1');
    expect(direct.textContent).toContain('31 ms');
    const tunnel = screen.getByTestId('tunnel-tile');
    expect(tunnel.textContent).toContain('104.28.0.9');
    expect(tunnel.textContent).toContain('warp=on · SIN');
    expect(tunnel.querySelector('.dot.accent')).not.toBeNull();
  });

  it('shows the tunnel tile states when the proxy probe failed', async () => {
    await mount(snapshot({ diagnostics: { checked_at: '', direct: { ok: false } } }));
    expect(screen.getByTestId('tunnel-tile').textContent).toContain(vi_.offLabel);
    expect(screen.getByTestId('tunnel-tile').textContent).toContain(vi_.turnOnToCheck);
    expect(screen.getByTestId('direct-tile').textContent).toContain(vi_.measuring);
    expect(screen.getByTestId('direct-tile').textContent).toContain('GW —');
    await push(snapshot({ active: true }));
    expect(screen.getByTestId('tunnel-tile').textContent).toContain(vi_.noResponse);
  });

  it('shows a tunnel that no endpoint answers as down, not with the last address', async () => {
    const proxy = { ok: true, ip: '104.28.0.9', warp: 'on', colo: 'SIN', latency_ms: 80 };
    await mount(snapshot({ active: true, diagnostics: { proxy } }));
    expect(screen.getByTestId('tunnel-tile').textContent).toContain('104.28.0.9');
    await push(snapshot({ active: true, diagnostics: { proxy }, warp_status: { connected: false, state: 'Reconnecting' } }));
    const tunnel = screen.getByTestId('tunnel-tile');
    expect(tunnel.textContent).not.toContain('104.28.0.9');
    expect(tunnel.textContent).toContain(vi_.noResponse);
    expect(tunnel.textContent).toContain(vi_.tunnelReconnecting);
    expect(tunnel.querySelector('.dot.accent')).toBeNull();
    expect(screen.getByTestId('status-line').textContent).toBe(vi_.statusReconnecting);
    // Back by itself: the next snapshot says so.
    await push(snapshot({ active: true, diagnostics: { proxy }, warp_status: { connected: true, state: 'Connected' } }));
    expect(screen.getByTestId('tunnel-tile').textContent).toContain('104.28.0.9');
    expect(screen.getByTestId('status-line').textContent).toBe(vi_.statusActive);
  });

  it('says the direct probe failed instead of measuring forever', async () => {
    await mount(snapshot({ diagnostics: { checked_at: '10:00:05', direct: { ok: false, ip: '', error: 'Could not resolve host' } } }));
    const value = screen.getByTestId('direct-tile').querySelector('.tile-value')!;
    expect(value.textContent).toBe(vi_.directFailed);
    expect(value.getAttribute('title')).toBe('Could not resolve host');
    // A check of its own in flight measures again.
    let finish: (s: Snapshot) => void = () => {};
    bridge.runDiagnostics.mockImplementationOnce(() => new Promise((r) => (finish = r)));
    await click(screen.getByText(vi_.btnRecheck));
    expect(screen.getByTestId('direct-tile').querySelector('.tile-value')!.textContent).toBe(vi_.measuring);
    await act(async () => {
      finish(snapshot());
      await flush();
    });
    expect(screen.getByTestId('direct-tile').querySelector('.tile-value')!.textContent).toBe('198.51.100.7');
  });

  it('draws the install bar with at least 4 % and hides it on done', async () => {
    await mount(snapshot());
    await act(() => bridge.emit('install:progress', { stage: 'download', percent: 0, message: 'Đang tải lõi' }));
    const bar = screen.getByTestId('install-progress');
    expect(bar.textContent).toContain('Đang tải lõi');
    expect(bar.textContent).toContain('0%');
    expect((bar.querySelector('.progress-fill') as HTMLElement).style.width).toBe('4%');
    await act(() => bridge.emit('install:progress', { stage: 'done', percent: 100, message: '' }));
    expect(screen.queryByTestId('install-progress')).toBeNull();
    expect([progressFill(-5), progressFill(50), progressFill(140)]).toEqual([4, 50, 100]);
  });
});

describe('header', () => {
  it('shows the route alert with the reason, or the default tooltip', async () => {
    await mount(snapshot({ guard: null }));
    expect(screen.getByTestId('route-badge').title).toBe(vi_.rdpTooltip);
    await push(snapshot({ guard: { safe: false, reason: '' } }));
    const badge = screen.getByTestId('route-badge');
    expect(badge.textContent).toBe(vi_.rdpAlert);
    expect(badge.title).toBe(vi_.rdpTooltip);
    await push(snapshot({ guard: { safe: false, reason: 'Tuyến mặc định đã đổi' } }));
    expect(screen.getByTestId('route-badge').title).toBe('Tuyến mặc định đã đổi');
  });

  it('switches language and theme through the settings', async () => {
    await mount(snapshot());
    await click(screen.getByRole('button', { name: 'English' }));
    expect(bridge.updateSettings).toHaveBeenLastCalledWith(expect.objectContaining({ language: 'en' }));
    const theme = screen.getByTestId('theme-button');
    expect(theme.title).toBe(vi_.themeLight);
    await click(theme);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(bridge.updateSettings).toHaveBeenLastCalledWith(expect.objectContaining({ theme: 'dark' }));
  });

  it('renders English and dark from the snapshot', async () => {
    await mount(snapshot({ settings: { language: 'en', theme: 'dark' } }));
    expect(screen.getByTestId('status-line').textContent).toBe(en.statusInactive);
    expect(screen.getByTestId('theme-button').title).toBe(en.themeDark);
    expect(screen.getByText(en.browsersTitle)).toBeTruthy();
    expect(screen.getByText(en.routingTitle)).toBeTruthy();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('shows the hide button only in the desktop host', async () => {
    await mount(snapshot());
    expect(screen.queryByTitle(vi_.hideTrayTitle)).toBeNull();
    cleanup();
    const HideToTray = vi.fn(async () => {});
    window.dovrelinth = { Controller: { HideToTray } as never };
    await mount(snapshot());
    expect(screen.getByTestId('frame').className).toContain('compact');
    await click(screen.getByTitle(vi_.hideTrayTitle));
    expect(bridge.hideToTray).toHaveBeenCalledTimes(1);
  });
});

describe('browsers card', () => {
  it('shows a missing browser with a disabled switch and no buttons, even when enabled', async () => {
    await mount(snapshot({ settings: { enable_chrome: true }, chrome: { installed: false } }));
    const tile = screen.getByTestId('browser-chrome');
    expect(tile.textContent).toContain(vi_.stateNotInstalled);
    const sw = within(tile).getByRole('switch', { name: 'Google Chrome' }) as HTMLButtonElement;
    expect(sw.disabled).toBe(true);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(within(tile).queryByText(vi_.btnOpen)).toBeNull();
  });

  it('shows routed states and calls the browser operations', async () => {
    await mount(snapshot({ edge: { active: true, mode: 'pac_script' }, chrome: { active: true, mode: 'all_pac' } }));
    expect(screen.getByTestId('browser-edge').textContent).toContain(vi_.stateActiveRules);
    expect(screen.getByTestId('browser-chrome').textContent).toContain(vi_.stateActiveAll);
    const edge = screen.getByTestId('browser-edge');
    await click(within(edge).getByText(vi_.btnIsolated));
    expect(bridge.openBrowser).toHaveBeenCalledWith('edge', true);
    await click(within(edge).getByText(vi_.btnOpen));
    expect(bridge.openBrowser).toHaveBeenLastCalledWith('edge', false);
    await click(within(edge).getByRole('switch'));
    expect(bridge.updateSettings).toHaveBeenLastCalledWith(expect.objectContaining({ enable_edge: false }));
  });

  it('disables the switches and clean-up box while busy', async () => {
    await mount(snapshot({ busy: true }));
    expect((screen.getByRole('switch', { name: 'Microsoft Edge' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('checkbox', { name: vi_.cleanupOnExit }) as HTMLInputElement).disabled).toBe(true);
  });
});

describe('update banner, notice and footer', () => {
  const available = { update: { available: true, latest_version: '1.4.0', notes: 'Sửa lỗi' } };

  it('reads "Cập nhật v" and the version in amber and installs from the banner', async () => {
    await mount(snapshot(available));
    const btn = screen.getByTestId('update-button');
    expect(btn.textContent).toBe('Cập nhật v1.4.0');
    expect(btn.className).toContain('warning');
    expect(screen.getByTestId('update-banner').textContent).toContain('Có phiên bản mới: v1.4.0');
    await click(screen.getByTestId('banner-install'));
    expect(bridge.applyUpdate).toHaveBeenCalledTimes(1);
  });

  it('shows the download progress in both places while updating', async () => {
    await mount(snapshot({ update: { ...available.update, updating: true, progress: 42 } }));
    const btn = screen.getByTestId('update-button') as HTMLButtonElement;
    expect(btn.textContent).toBe('Đang tải 42%');
    expect(btn.disabled).toBe(true);
    const install = screen.getByTestId('banner-install') as HTMLButtonElement;
    expect(install.textContent).toBe('42%');
    expect(install.disabled).toBe(true);
  });

  it('brings a dismissed banner back and installs at once', async () => {
    await mount(snapshot(available));
    await click(screen.getByRole('button', { name: vi_.dismissBanner }));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    await click(screen.getByTestId('update-button'));
    expect(screen.getByTestId('update-banner')).toBeTruthy();
    expect(bridge.applyUpdate).toHaveBeenCalledTimes(1);
    expect(bridge.checkForUpdate).not.toHaveBeenCalled();
  });

  it('checks when nothing is known and shows the notice', async () => {
    await mount(snapshot());
    const btn = screen.getByTestId('update-button');
    expect(btn.textContent).toBe(vi_.updateBtn);
    expect(btn.title).toBe(vi_.updateTitle('orvantix.example'));
    bridge.current = snapshot({ update: { message: 'Đã là bản mới nhất' } });
    await click(btn);
    await act(flush);
    expect(screen.getByTestId('update-notice').textContent).toContain('Đã là bản mới nhất');
    await click(screen.getByRole('button', { name: vi_.closeNotice }));
    expect(screen.queryByTestId('update-notice')).toBeNull();
  });

  it('shows checking with the spinner caption', async () => {
    await mount(snapshot({ update: { checking: true } }));
    expect(screen.getByTestId('update-button').textContent).toBe(vi_.updateChecking);
    expect((screen.getByTestId('update-button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the role, version and the maker site', async () => {
    await mount(snapshot({ elevated: true, version: '1.3.0' }));
    expect(screen.getByText('Dovrelinth · Admin · v1.3.0')).toBeTruthy();
    expect(screen.getByText(vi_.supportText('orvantix.example'))).toBeTruthy();
    await click(screen.getByText('orvantix.example'));
    expect(bridge.openOrvantix).toHaveBeenCalledTimes(1);
  });
});

describe('error strip', () => {
  it('shows an operation failure and closes', async () => {
    await mount(snapshot());
    bridge.enable.mockRejectedValueOnce(new Error('chưa chọn trình duyệt nào'));
    await click(screen.getByTestId('power'));
    await act(flush);
    expect(screen.getByTestId('error-strip').textContent).toContain('chưa chọn trình duyệt nào');
    await click(screen.getByRole('button', { name: vi_.closeError }));
    expect(screen.queryByTestId('error-strip')).toBeNull();
  });
});

describe('log panel', () => {
  it('shows the newest 60 of 61 entries and the count', async () => {
    await mount(snapshot({ logs: logEntries(61), settings: { proxy_port: 40123 } }));
    const btn = screen.getByTestId('log-button');
    expect(btn.textContent).toBe('61');
    expect(btn.getAttribute('aria-label')).toBe(vi_.logButton(61));
    await click(btn);
    const panel = screen.getByTestId('log-panel');
    const lines = panel.querySelectorAll('.log-line');
    expect(lines).toHaveLength(60);
    expect(lines[0].textContent).toContain('entry 2');
    expect(lines[59].textContent).toContain('entry 61');
    expect(panel.textContent).toContain('61 · 127.0.0.1:40123');
    await click(screen.getByRole('button', { name: vi_.closeLogs }));
    expect(screen.queryByTestId('log-panel')).toBeNull();
  });

  it('colours lines by level and says when empty', async () => {
    await mount(snapshot());
    await click(screen.getByTestId('log-button'));
    expect(screen.getByTestId('log-panel').textContent).toContain(vi_.noLogs);
    await act(() => bridge.emit('log:entry', { time: '10:00:01', level: 'error', module: 'warp', message: 'hỏng' }));
    const line = screen.getByTestId('log-panel').querySelector('.log-line')!;
    expect(line.textContent).toBe('10:00:01 [warp] hỏng');
    expect(line.querySelector('.log-msg.error')).not.toBeNull();
  });

  it('flashes copied for 1.8 s after a copy', async () => {
    await mount(snapshot());
    vi.useFakeTimers();
    await click(screen.getByTestId('log-button'));
    await act(async () => {
      fireEvent.click(screen.getByTestId('copy-logs'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(bridge.getLogsText).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('copy-logs').textContent).toBe(vi_.copied);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1800);
    });
    expect(screen.getByTestId('copy-logs').textContent).toBe(vi_.copyLog);
  });
});

describe('frame', () => {
  it.each([
    [false, '', 1280, false],
    [false, '?app=1', 1280, true],
    [false, '?app=0', 1280, false],
    [false, '', 480, true],
    [false, '', 481, false],
    [true, '', 1280, true],
  ])('desktop=%s search=%j width=%d -> compact %s', (desktop, search, width, want) => {
    expect(compactMode(desktop, search, width)).toBe(want);
  });
});

describe('the program gone and back', () => {
  it('says so at once when the event stream drops, disables the controls and comes back by itself', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await mount(snapshot({ active: true }));
    expect(screen.getByTestId('route-badge').textContent).toBe(vi_.rdpSafe);
    bridge.getSnapshot.mockRejectedValue(new BackendGoneError(new TypeError('Failed to fetch')));
    await act(() => bridge.link(false));
    expect(screen.getByTestId('offline').textContent).toContain(vi_.offlineTitle);
    expect(screen.getByTestId('status-line').textContent).toBe(vi_.offlineTitle);
    expect(screen.getByTestId('route-badge').textContent).toBe(vi_.rdpUnknown);
    expect(screen.getByTestId('live').textContent).toBe(vi_.offlineTitle);
    const controls = [
      screen.getByTestId('power'),
      screen.getByText(vi_.btnRecheck).closest('button')!,
      screen.getByText(vi_.btnReset).closest('button')!,
      screen.getByRole('button', { name: 'English' }),
      screen.getByTestId('theme-button'),
      screen.getByRole('switch', { name: 'Microsoft Edge' }),
      screen.getByRole('checkbox', { name: vi_.cleanupOnExit }),
      screen.getByTestId('update-button'),
      ...within(screen.getByTestId('routing-card')).getAllByRole('button', { pressed: false }),
    ];
    for (const c of controls) expect((c as HTMLButtonElement).disabled, c.outerHTML).toBe(true);
    expect(screen.queryByTestId('error-strip')).toBeNull();

    // Quiet retries until the program answers again.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(bridge.getSnapshot.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(screen.getByTestId('offline')).toBeTruthy();
    bridge.getSnapshot.mockImplementation(async () => snapshot({ active: false }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(bridge.renewSession).toHaveBeenCalled();
    expect(screen.queryByTestId('offline')).toBeNull();
    expect(screen.getByTestId('status-line').textContent).toBe(vi_.statusInactive);
    expect((screen.getByTestId('power') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByTestId('error-strip')).toBeNull();
  });

  it('asks again at once when the stream opens again', async () => {
    await mount(snapshot());
    await act(() => bridge.link(false));
    expect(screen.getByTestId('offline')).toBeTruthy();
    const reads = bridge.getSnapshot.mock.calls.length;
    await act(async () => {
      bridge.link(true);
      await flush();
    });
    expect(bridge.getSnapshot.mock.calls.length).toBe(reads + 1);
    expect(screen.queryByTestId('offline')).toBeNull();
  });

  it('shows a failed call that found nobody as the program gone, not as a network message', async () => {
    await mount(snapshot());
    bridge.enable.mockRejectedValueOnce(new BackendGoneError(new TypeError('Failed to fetch')));
    bridge.getSnapshot.mockRejectedValue(new BackendGoneError(new TypeError('Failed to fetch')));
    await click(screen.getByTestId('power'));
    await act(flush);
    expect(screen.queryByTestId('error-strip')).toBeNull();
    expect(screen.getByTestId('offline')).toBeTruthy();
  });
});

describe('power button', () => {
  it('sends one request for a double click', async () => {
    await mount(snapshot());
    let answer: (s: Snapshot) => void = () => {};
    bridge.enable.mockImplementation(() => new Promise((r) => (answer = r)));
    const power = screen.getByTestId('power') as HTMLButtonElement;
    await click(power);
    expect(power.disabled).toBe(true);
    await click(power);
    expect(bridge.enable).toHaveBeenCalledTimes(1);
    await act(async () => {
      answer(snapshot({ active: true }));
      await flush();
    });
    expect(power.disabled).toBe(false);
    expect(power.getAttribute('aria-label')).toBe(vi_.orbTapOff);
  });
});

describe('accessibility', () => {
  it('announces status changes through the live region', async () => {
    await mount(snapshot());
    const live = screen.getByTestId('live');
    expect(live.getAttribute('aria-live')).toBe('polite');
    expect(live.textContent).toBe(vi_.statusInactive);
    await push(snapshot({ busy: true, busy_message: 'Đang kết nối 1.1.1.1 (an toàn RDP)...' }));
    expect(live.textContent).toBe('Đang kết nối 1.1.1.1 (an toàn RDP)...');
    await push(snapshot({ active: true }));
    expect(live.textContent).toBe(vi_.statusActive);
    await push(snapshot({ guard: { safe: false, reason: 'gateway đổi 192.0.2.1 -> 192.0.2.254' } }));
    expect(live.textContent).toBe(`${vi_.rdpAlert}: gateway đổi 192.0.2.1 -> 192.0.2.254. ${vi_.statusInactive}`);
  });

  it('labels fields and icon buttons in the page language, and sets the document language', async () => {
    await mount(snapshot({ settings: { language: 'en', routing_mode: 'rules' }, update: { available: true, latest_version: '1.4.0' } }));
    expect(document.documentElement.lang).toBe('en');
    expect(screen.getByRole('heading', { name: en.connectionTitle })).toBeTruthy();
    expect(screen.getByRole('textbox', { name: en.patternLabel })).toBeTruthy();
    expect(screen.getByRole('combobox', { name: en.actionLabel })).toBeTruthy();
    expect(screen.getByRole('combobox', { name: en.rulesDefaultLabel })).toBeTruthy();
    expect(screen.getByRole('button', { name: en.dismissBanner })).toBeTruthy();
    expect(screen.getByRole('group', { name: en.languageLabel })).toBeTruthy();
    await push(snapshot({ settings: { language: 'vi', routing_mode: 'domains' } }));
    expect(document.documentElement.lang).toBe('vi');
    expect(screen.getByRole('textbox', { name: vi_.domainsLabel })).toBeTruthy();
    expect(screen.getByRole('heading', { name: vi_.connectionTitle })).toBeTruthy();
  });

  it('closes the log panel, then the banner, then the notice with Escape', async () => {
    await mount(snapshot({ update: { available: true, latest_version: '1.4.0' } }));
    await click(screen.getByTestId('log-button'));
    const esc = () =>
      act(() => {
        fireEvent.keyDown(document, { key: 'Escape' });
      });
    await esc();
    expect(screen.queryByTestId('log-panel')).toBeNull();
    expect(screen.getByTestId('update-banner')).toBeTruthy();
    await esc();
    expect(screen.queryByTestId('update-banner')).toBeNull();
    cleanup();
    await mount(snapshot());
    bridge.current = snapshot({ update: { message: 'Đã là bản mới nhất' } });
    await click(screen.getByTestId('update-button'));
    await act(flush);
    expect(screen.getByTestId('update-notice')).toBeTruthy();
    await esc();
    expect(screen.queryByTestId('update-notice')).toBeNull();
  });

  it('gives the focus back to where it was when the error strip is closed', async () => {
    await mount(snapshot());
    bridge.resetRecovery.mockRejectedValueOnce(new Error('không gỡ được'));
    const reset = screen.getByText(vi_.btnReset).closest('button')!;
    reset.focus();
    await click(reset);
    await act(flush);
    const close = screen.getByRole('button', { name: vi_.closeError });
    // Moved there by keyboard, through another control on the way.
    screen.getByTestId('theme-button').focus();
    close.focus();
    await click(close);
    expect(screen.queryByTestId('error-strip')).toBeNull();
    expect(document.activeElement).toBe(reset);
  });
});
