// The built page in Debian's chromium against the stand-in web UI server:
// the main flows, and screenshots of the main states in both languages and
// themes (saved under test-artifacts/ for a person to look at).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { baseSnapshot, startMockServer } from '../tools/mock-server.mjs';
import { launchChromium, noChromium, openApp } from './chromium.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const artefacts = join(root, 'test-artifacts');
const skip = noChromium || (!existsSync(join(dist, 'index.html')) ? 'page not built (npm run build)' : false);

let browser;

function open(srv, options = {}) {
  return openApp(browser, srv.url, {
    ...options,
    prepare: (context) =>
      context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url.replace(/\/$/, '') }),
  });
}

async function until(cond, ms = 20_000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

const shot = (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`) });

describe('page in chromium', { skip }, () => {
  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });

  it('switches on and off, language and theme, with the token and no foreign request', async () => {
    const srv = await startMockServer({ distDir: dist });
    try {
      const { page, context, foreign } = await open(srv);
      assert.equal(await page.getAttribute('html', 'lang'), 'vi');
      assert.equal(await page.title(), 'Orvantix Dovrelinth · 1.1.1.1');
      await page.evaluate(() => document.fonts.ready);
      await shot(page, 'idle-light-vi');

      await page.click('[data-testid=power]');
      await page.waitForSelector('.orb.active');
      assert.equal(await page.textContent('[data-testid=status-line]'), '1.1.1.1 đang hoạt động cho trình duyệt');
      await shot(page, 'active-light-vi');

      await page.click('button:has-text("EN")');
      await page.waitForSelector('text=1.1.1.1 active for browser traffic');
      await shot(page, 'active-light-en');
      await page.click('[data-testid=theme-button]');
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      await shot(page, 'active-dark-en');

      await page.click('[data-testid=power]');
      await page.waitForSelector('.orb.idle');
      await shot(page, 'idle-dark-en');
      assert.deepEqual(
        srv.calls.map((c) => c.path),
        ['/api/enable', '/api/settings', '/api/settings', '/api/disable'],
      );
      assert.equal(srv.snapshot().settings.theme, 'dark');
      assert.equal(srv.snapshot().settings.language, 'en');
      assert.deepEqual(foreign, []);
      await context.close();
    } finally {
      await srv.close();
    }
  });

  it('follows events, shows the log panel and copies the whole log', async () => {
    const srv = await startMockServer({ distDir: dist });
    try {
      const { page, context } = await open(srv);
      for (let i = 1; i <= 61; i++) srv.log(['info', 'ok', 'warn', 'error'][i % 4], 'app', `dòng ${i}`);
      await page.waitForSelector('[data-testid=log-button]:has-text("61")');
      await page.click('[data-testid=log-button]');
      const lines = page.locator('[data-testid=log-panel] .log-line');
      assert.equal(await lines.count(), 60);
      assert.match(await lines.first().textContent(), /dòng 2$/);
      await shot(page, 'logs-light-vi');
      await page.click('[data-testid=copy-logs]');
      await page.waitForSelector('[data-testid=copy-logs]:has-text("Đã chép")');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      const lines61 = copied.split('\n').filter(Boolean);
      assert.equal(lines61.length, 61);
      assert.match(lines61[0], /^\[\d\d:\d\d:\d\d\] \[OK\] \[app\] dòng 1$/);
      await context.close();
    } finally {
      await srv.close();
    }
  });

  it('edits and applies routing rules', async () => {
    const srv = await startMockServer({ distDir: dist });
    try {
      const { page, context } = await open(srv);
      await page.click('button:has-text("1 Link = 1 IP")');
      await page.waitForSelector('[data-testid=rule-pattern]');
      await page.fill('[data-testid=rule-pattern]', 'chat.example');
      await page.click('[data-testid=rule-add]');
      await page.fill('[data-testid=rule-pattern]', 'bank.example');
      await page.selectOption('[data-testid=rule-action]', 'proxy');
      await page.fill('[data-testid=rule-proxy]', '192.0.2.10:8080');
      await page.click('[data-testid=rule-add]');
      await page.click('[data-testid=rules] li:first-child input[type=checkbox]');
      await page.click('[data-testid=apply]');
      await page.waitForSelector('[data-testid=apply]:has-text("Đã lưu")');
      await shot(page, 'rules-light-vi');
      const s = srv.snapshot().settings;
      assert.equal(s.routing_mode, 'rules');
      assert.deepEqual(
        s.rules.map((r) => [r.pattern, r.action, r.proxy, r.enabled]),
        [
          ['chat.example', 'warp', '', false],
          ['bank.example', 'proxy', '192.0.2.10:8080', true],
        ],
      );
      await context.close();
    } finally {
      await srv.close();
    }
  });

  it('shows busy, the update banner and the route alert', async () => {
    const srv = await startMockServer({ distDir: dist });
    try {
      const { page, context } = await open(srv);
      const busy = baseSnapshot();
      Object.assign(busy, { busy: true, busy_message: 'Đang đăng ký thiết bị WARP' });
      srv.setSnapshot(busy);
      await page.waitForSelector('.dial-arc');
      assert.equal(await page.isDisabled('[data-testid=power]'), true);
      await shot(page, 'busy-light-vi');

      const upd = baseSnapshot();
      upd.settings.theme = 'dark';
      upd.update = { ...upd.update, available: true, latest_version: '1.4.0', notes: 'Sửa lỗi kết nối lại sau khi ngủ máy', message: 'Có bản 1.4.0' };
      upd.guard = { ...upd.guard, safe: false, reason: 'Default route đã đổi sang cổng 192.0.2.254' };
      upd.warp_install = { installed: false, service_running: false };
      srv.setSnapshot(upd);
      await page.waitForSelector('[data-testid=update-banner]');
      await page.waitForSelector('.route-badge.alert');
      await shot(page, 'update-alert-dark-vi');
      await page.click('[data-testid=banner-install]');
      await until(() => srv.calls.some((c) => c.path === '/api/update/apply'));
      await context.close();
    } finally {
      await srv.close();
    }
  });

  it('without the token tag shows the refusal but still loads', async () => {
    const srv = await startMockServer({ distDir: dist, withToken: false });
    try {
      const { page, context } = await open(srv);
      await page.click('[data-testid=power]');
      await page.waitForSelector('[data-testid=error-strip]');
      assert.match(await page.textContent('[data-testid=error-strip]'), /token phiên làm việc không hợp lệ/);
      await shot(page, 'error-light-vi');
      assert.deepEqual(srv.calls, []);
      await context.close();
    } finally {
      await srv.close();
    }
  });

  it('in the desktop host calls the shell and never the web routes', async () => {
    const srv = await startMockServer({ distDir: dist });
    try {
      const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
      await context.addInitScript((snap) => {
        const calls = [];
        const handlers = {};
        const op = (name, result) => async (...args) => {
          calls.push([name, ...args]);
          return typeof result === 'function' ? result(...args) : result;
        };
        window.__calls = calls;
        window.__emit = (name, payload) => (handlers[name] ?? []).forEach((h) => h(payload));
        window.dovrelinth = {
          Controller: {
            GetSnapshot: op('GetSnapshot', snap),
            Enable: op('Enable', () => ({ ...snap, active: true })),
            Disable: op('Disable', snap),
            HideToTray: op('HideToTray', undefined),
          },
          EventsOn(name, h) {
            (handlers[name] ??= []).push(h);
            return () => handlers[name].splice(handlers[name].indexOf(h), 1);
          },
        };
      }, baseSnapshot());
      const page = await context.newPage();
      const requested = [];
      page.on('request', (r) => requested.push(new URL(r.url()).pathname));
      await page.goto(srv.url);
      await page.waitForSelector('[data-testid=connection-card]');
      assert.match(await page.getAttribute('[data-testid=frame]', 'class'), /compact/);
      await page.click('[data-testid=power]');
      await page.waitForSelector('.orb.active');
      await page.evaluate(() => window.__emit('log:entry', { time: '10:00:00', level: 'ok', module: 'app', message: 'từ vỏ' }));
      await page.waitForSelector('[data-testid=log-button]:has-text("1")');
      await page.click('button:has-text("Ẩn")');
      const calls = await page.evaluate(() => window.__calls.map((c) => c[0]));
      assert.deepEqual(calls, ['GetSnapshot', 'Enable', 'HideToTray']);
      assert.deepEqual(requested.filter((p) => p.startsWith('/api/')), []);
      await context.close();
    } finally {
      await srv.close();
    }
  });

  it('is a centred 420 x 652 panel in a wide tab and fills the window with app=1', async () => {
    const srv = await startMockServer({ distDir: dist });
    try {
      const wide = await open(srv, { width: 1280, height: 800, query: '' });
      const box = await wide.page.locator('.window').boundingBox();
      assert.equal(Math.round(box.width), 420);
      assert.equal(Math.round(box.height), 652);
      assert.equal(Math.round(box.x + box.width / 2), 640);
      await shot(wide.page, 'panel-wide-light-vi');
      await wide.context.close();
      const app = await open(srv, { width: 1280, height: 800, query: '?app=1' });
      const full = await app.page.locator('.window').boundingBox();
      assert.equal(Math.round(full.width), 1280);
      await app.context.close();
    } finally {
      await srv.close();
    }
  });
});
