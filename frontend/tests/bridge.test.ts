import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridge, isDesktopHost, onEvent } from '../src/bridge';
import { resetEventStreamForTests } from '../src/bridge/events';
import type { DesktopController } from '../src/bridge/host';
import { STREAM_RETRY_MS } from '../src/bridge/events';
import { BackendGoneError, isBackendGone, renewSessionToken, sessionToken, webRequest } from '../src/bridge/web';
import { snapshot } from './helpers';

class FakeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  static instances: FakeEventSource[] = [];
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  readyState = 0;
  closed = false;
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  close() {
    this.closed = true;
  }
  push(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  // The connection dropped; the browser retries (CONNECTING) or gives up (CLOSED).
  fail(state: 0 | 2) {
    this.readyState = state;
    this.onerror?.();
  }
}

let fetchMock: ReturnType<typeof vi.fn>;

function answer(status: number, body: string) {
  fetchMock.mockImplementation(async () => new Response(body, { status }));
}

function setToken(token: string | null) {
  document.head.querySelectorAll('meta[name="dovrelinth-token"]').forEach((m) => m.remove());
  if (token !== null) {
    const m = document.createElement('meta');
    m.setAttribute('name', 'dovrelinth-token');
    m.setAttribute('content', token);
    document.head.appendChild(m);
  }
}

function desktop(overrides: Partial<Record<keyof DesktopController, unknown>> = {}) {
  const snap = snapshot({ version: 'desktop' });
  const c: Record<string, unknown> = {};
  for (const m of [
    'GetSnapshot',
    'InstallWarp',
    'Enable',
    'Disable',
    'ResetRecovery',
    'RunDiagnostics',
    'UpdateSettings',
    'CheckForUpdate',
    'ApplyUpdate',
  ]) {
    c[m] = vi.fn(async () => snap);
  }
  for (const m of ['OpenBrowser', 'OpenOrvantix', 'OpenUpdatePage', 'HideToTray']) c[m] = vi.fn(async () => undefined);
  c.GetLogsText = vi.fn(async () => 'desktop log');
  Object.assign(c, overrides);
  return c as unknown as DesktopController & Record<string, ReturnType<typeof vi.fn>>;
}

beforeEach(() => {
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('EventSource', FakeEventSource);
  FakeEventSource.instances = [];
  delete window.dovrelinth;
  setToken(null);
  answer(200, JSON.stringify(snapshot()));
});

afterEach(() => {
  resetEventStreamForTests();
  delete window.dovrelinth;
  vi.unstubAllGlobals();
});

describe('host detection', () => {
  it('is made afresh at every call', async () => {
    expect(isDesktopHost()).toBe(false);
    await bridge.getSnapshot();
    expect(fetchMock).toHaveBeenCalledTimes(1);

    const c = desktop();
    window.dovrelinth = { Controller: c };
    expect(isDesktopHost()).toBe(true);
    expect((await bridge.getSnapshot()).version).toBe('desktop');
    expect(fetchMock).toHaveBeenCalledTimes(1);

    delete window.dovrelinth;
    await bridge.getSnapshot();
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});

describe('web request function', () => {
  it('sends the page token, JSON type and body on POST', async () => {
    setToken('0123456789abcdef0123456789abcdef');
    await bridge.enable();
    const [path, init] = fetchMock.mock.calls[0];
    expect(path).toBe('/api/enable');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({
      'Content-Type': 'application/json',
      'X-Dovrelinth-Token': '0123456789abcdef0123456789abcdef',
    });
    expect(init.body).toBe('{}');
  });

  it('reads the token at each POST and sends none without the tag', async () => {
    expect(sessionToken()).toBe('');
    await bridge.disable();
    expect(fetchMock.mock.calls[0][1].headers).toEqual({ 'Content-Type': 'application/json' });
    setToken('abc');
    await bridge.disable();
    expect(fetchMock.mock.calls[1][1].headers['X-Dovrelinth-Token']).toBe('abc');
  });

  it('sends no header and no body on GET', async () => {
    setToken('abc');
    await bridge.getSnapshot();
    const [path, init] = fetchMock.mock.calls[0];
    expect(path).toBe('/api/snapshot');
    expect(init).toEqual({ method: 'GET' });
  });

  it.each([
    ['error member on a refusal', 400, '{"error":"token phiên làm việc không hợp lệ"}\n', 'token phiên làm việc không hợp lệ'],
    ['error member on success status', 200, '{"error":"đang xử lý tác vụ khác"}', 'đang xử lý tác vụ khác'],
    ['no error member', 500, '{"ok":false}', 'HTTP 500'],
    ['empty error member', 502, '{"error":""}', 'HTTP 502'],
    ['JSON that is not an object', 404, '[1]', 'HTTP 404'],
  ])('fails with the right text: %s', async (_name, status, body, text) => {
    answer(status, body);
    await expect(webRequest('POST', '/api/enable', {})).rejects.toThrow(new Error(text));
  });

  it('fails with the parser message for a plain-text answer', async () => {
    answer(403, 'Forbidden\n');
    const err = await webRequest('POST', '/api/enable', {}).catch((e: Error) => e);
    expect(err).toBeInstanceOf(SyntaxError);
    expect((err as Error).message).not.toBe('HTTP 403');
  });

  it('resolves with the parsed answer', async () => {
    answer(200, '{"ok":true}\n');
    await expect(webRequest('POST', '/api/open-orvantix', {})).resolves.toEqual({ ok: true });
  });
});

describe('web host operations', () => {
  const input = {
    enable_edge: true,
    enable_chrome: false,
    cleanup_on_exit: true,
    proxy_port: 40000,
    theme: 'dark',
    language: 'en',
    routing_mode: 'all',
    domains: [],
    rules: [],
    default_action: 'direct',
  };
  it.each([
    ['getSnapshot', () => bridge.getSnapshot(), 'GET', '/api/snapshot', undefined],
    ['installWarp', () => bridge.installWarp(), 'POST', '/api/install', {}],
    ['enable', () => bridge.enable(), 'POST', '/api/enable', {}],
    ['disable', () => bridge.disable(), 'POST', '/api/disable', {}],
    ['resetRecovery', () => bridge.resetRecovery(), 'POST', '/api/reset', {}],
    ['runDiagnostics', () => bridge.runDiagnostics(), 'POST', '/api/diagnostics', {}],
    ['updateSettings', () => bridge.updateSettings(input), 'POST', '/api/settings', input],
    ['openBrowser', () => bridge.openBrowser('chrome', true), 'POST', '/api/open-browser', { target: 'chrome', isolated: true }],
    ['openOrvantix', () => bridge.openOrvantix(), 'POST', '/api/open-orvantix', {}],
    ['openUpdatePage', () => bridge.openUpdatePage(), 'POST', '/api/update/open-page', {}],
    ['checkForUpdate', () => bridge.checkForUpdate(), 'POST', '/api/update/check', {}],
    ['applyUpdate', () => bridge.applyUpdate(), 'POST', '/api/update/apply', {}],
    ['getLogsText', () => bridge.getLogsText(), 'GET', '/api/logs', undefined],
  ])('%s', async (_n, call, method, path, body) => {
    await call();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [p, init] = fetchMock.mock.calls[0];
    expect(p).toBe(path);
    expect(init.method).toBe(method);
    expect(init.body === undefined ? undefined : JSON.parse(init.body)).toEqual(body);
  });

  it('operations without a snapshot answer resolve to nothing', async () => {
    answer(200, '{"ok":true}\n');
    await expect(bridge.openBrowser('edge', false)).resolves.toBeUndefined();
    await expect(bridge.openOrvantix()).resolves.toBeUndefined();
  });

  it('hideToTray sends nothing', async () => {
    await expect(bridge.hideToTray()).resolves.toBeUndefined();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['{"text":"[10:00:00] [INFO] [app] x\\n"}', '[10:00:00] [INFO] [app] x\n'],
    ['{"text":""}', ''],
    ['{}', ''],
  ])('getLogsText of %s', async (body, text) => {
    answer(200, body);
    await expect(bridge.getLogsText()).resolves.toBe(text);
  });
});

describe('desktop host operations', () => {
  it('calls the shell bridge and never the web routes', async () => {
    const c = desktop();
    window.dovrelinth = { Controller: c, EventsOn: vi.fn(() => () => {}) };
    const input = { ...snapshot().settings, domains: [], rules: [] };
    await bridge.getSnapshot();
    await bridge.installWarp();
    await bridge.enable();
    await bridge.disable();
    await bridge.resetRecovery();
    await bridge.runDiagnostics();
    await bridge.updateSettings(input);
    await bridge.openBrowser('edge', true);
    await bridge.openOrvantix();
    await bridge.openUpdatePage();
    await bridge.checkForUpdate();
    await bridge.applyUpdate();
    await bridge.hideToTray();
    expect(await bridge.getLogsText()).toBe('desktop log');
    onEvent('state:updated', () => {});
    for (const m of Object.keys(c)) expect(c[m], m).toHaveBeenCalledTimes(1);
    expect(c.UpdateSettings).toHaveBeenCalledWith(input);
    expect(c.OpenBrowser).toHaveBeenCalledWith('edge', true);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(FakeEventSource.instances).toHaveLength(0);
  });

  it('rejects with the shell error', async () => {
    window.dovrelinth = { Controller: desktop({ Enable: vi.fn(async () => Promise.reject('đang xử lý tác vụ khác')) }) };
    await expect(bridge.enable()).rejects.toBe('đang xử lý tác vụ khác');
  });
});

describe('event subscription', () => {
  it('shares one stream and dispatches by name', async () => {
    const a = vi.fn();
    const b = vi.fn();
    const offA = onEvent('state:updated', a);
    onEvent('log:entry', b);
    expect(FakeEventSource.instances).toHaveLength(1);
    const es = FakeEventSource.instances[0];
    expect(es.url).toBe('/api/events');

    es.push(JSON.stringify({ name: 'state:updated', payload: { version: '1' } }));
    es.push(JSON.stringify({ name: 'log:entry', payload: { message: 'x' } }));
    es.push('not json');
    es.push(JSON.stringify({ payload: 1 }));
    es.push(JSON.stringify({ name: 'install:progress', payload: {} }));
    expect(a).toHaveBeenCalledExactlyOnceWith({ version: '1' });
    expect(b).toHaveBeenCalledExactlyOnceWith({ message: 'x' });

    offA();
    es.push(JSON.stringify({ name: 'state:updated', payload: {} }));
    expect(a).toHaveBeenCalledTimes(1);
    expect(es.closed).toBe(false);
    onEvent('state:updated', a);
    expect(FakeEventSource.instances).toHaveLength(1);
  });

  it('uses the shell subscription whenever it exists, even without the bridge object', () => {
    const off = vi.fn();
    const eventsOn = vi.fn(() => off);
    window.dovrelinth = { EventsOn: eventsOn };
    const h = vi.fn();
    expect(onEvent('log:entry', h)).toBe(off);
    expect(eventsOn).toHaveBeenCalledWith('log:entry', h);
    expect(FakeEventSource.instances).toHaveLength(0);
  });
});

describe('whether the program is there', () => {
  it('tells when the stream opens and drops, and reopens a stream the browser gave up on', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const link: boolean[] = [];
      onEvent('state:updated', () => {});
      bridge.onLink((up) => link.push(up));
      const first = FakeEventSource.instances[0];
      first.open();
      first.fail(0);
      expect(link).toEqual([true, false]);
      // The browser retries a dropped stream itself: no second one.
      vi.advanceTimersByTime(STREAM_RETRY_MS);
      expect(FakeEventSource.instances).toHaveLength(1);
      first.fail(2);
      vi.advanceTimersByTime(STREAM_RETRY_MS);
      expect(FakeEventSource.instances).toHaveLength(2);
      FakeEventSource.instances[1].open();
      expect(link).toEqual([true, false, false, true]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('reports nothing in the desktop host', () => {
    window.dovrelinth = { EventsOn: () => () => {} };
    const link: boolean[] = [];
    bridge.onLink((up) => link.push(up));
    onEvent('state:updated', () => {});
    expect(FakeEventSource.instances).toHaveLength(0);
    expect(link).toEqual([]);
  });

  it('tells a request that reached nobody from a refusal', async () => {
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
    const e = await webRequest('GET', '/api/snapshot').catch((x) => x);
    expect(e).toBeInstanceOf(BackendGoneError);
    expect(isBackendGone(e)).toBe(true);
    answer(400, '{"error":"token phiên làm việc không hợp lệ"}');
    const refusal = (await webRequest('POST', '/api/enable', {}).catch((x) => x)) as Error;
    expect(isBackendGone(refusal)).toBe(false);
    expect(refusal.message).toBe('token phiên làm việc không hợp lệ');
  });

  it('takes the new session token from the page the program serves again', async () => {
    setToken('a'.repeat(32));
    answer(200, '<!doctype html><html><head>\n    <meta name="dovrelinth-token" content="' + 'b'.repeat(32) + '" />\n  </head></html>');
    await renewSessionToken();
    expect(fetchMock.mock.calls[0][0]).toBe('/');
    expect(sessionToken()).toBe('b'.repeat(32));
    // A page without the tag leaves the token as it is.
    answer(200, '<!doctype html><html><head></head></html>');
    await renewSessionToken();
    expect(sessionToken()).toBe('b'.repeat(32));
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
    expect(isBackendGone(await renewSessionToken().catch((x) => x))).toBe(true);
  });
});
