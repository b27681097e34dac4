// The built page in Debian's chromium against the program's own web UI
// server and Controller, whose engine, platform and launcher are in-memory
// substitutes (tests/webui_host): what the user sees as the back-end really
// answers. Screenshots of the main states go to build/screenshots/ (or
// $DOVRELINTH_SCREENSHOTS) for a person to look at.
//
// DOVRELINTH_WEBUI_HOST names the host executable; scripts/test.sh sets it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { open as openPage, seen, seenStyle, settle, settled, shot, shots, skip, startHost } from './host.mjs';

let browser;
const open = (host, options) => openPage(browser, host, options);

const TEXTS = {
  vi: {
    idle: 'Sẵn sàng bật 1.1.1.1 cho trình duyệt',
    active: '1.1.1.1 đang hoạt động cho trình duyệt',
    tapOn: 'Bật',
    tapOff: 'Tắt',
    routing: 'Phạm vi áp dụng',
    browsers: 'Trình duyệt áp dụng',
    badge: 'RDP An toàn',
    direct: 'IP gốc (RDP)',
    offLabel: 'Đang tắt',
    themeTitle: { light: 'Chuyển sang giao diện tối', dark: 'Chuyển sang giao diện sáng' },
    update: 'Cập nhật',
  },
  en: {
    idle: 'Ready to route browser via 1.1.1.1',
    active: '1.1.1.1 active for browser traffic',
    tapOn: 'Connect',
    tapOff: 'Disconnect',
    routing: 'Routing scope',
    browsers: 'Target browsers',
    badge: 'RDP Safe',
    direct: 'Direct IP (RDP)',
    offLabel: 'Off',
    themeTitle: { light: 'Switch to dark mode', dark: 'Switch to light mode' },
    update: 'Update',
  },
};
const CARD = { light: 'rgb(255, 255, 255)', dark: 'rgb(17, 20, 28)' };
// The update button's text in the light theme: plain, busy, update found.
const GREEN = 'rgb(5, 150, 105)';
const ACCENT = 'rgb(21, 101, 255)';
const AMBER = 'rgb(180, 83, 9)';
const PAGE_BG = { light: 'rgb(245, 247, 250)', dark: 'rgb(11, 13, 20)' };

describe('page against the real web UI server', { skip }, () => {
  before(async () => {
    mkdirSync(shots, { recursive: true });
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });

  it('paints the snapshot, connects through the busy state and disconnects', async () => {
    const host = await startHost();
    try {
      await host.cmd('hold connect');
      const { page, context, foreign } = await open(host);
      assert.equal(await page.title(), 'Orvantix Dovrelinth · 1.1.1.1');
      assert.equal(await page.getAttribute('html', 'lang'), 'vi');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.idle);
      await seen(page, '[data-testid=power]', 'Bật', 'aria-label');
      await seen(page, '[data-testid=route-badge]', 'RDP An toàn');
      // The start-up diagnostics reach the page as an event.
      await seen(page, '[data-testid=direct-tile] .tile-value', '203.0.113.7');
      assert.equal(await page.textContent('[data-testid=direct-tile] .tile-sub'), 'GW 192.0.2.1');
      assert.equal(await page.textContent('[data-testid=direct-tile] .tile-latency'), '12 ms');
      assert.equal(await page.textContent('[data-testid=tunnel-tile] .tile-value'), 'Đang tắt');
      assert.equal(await page.textContent('[data-testid=tunnel-tile] .tile-sub'), 'Chưa bật');
      assert.equal(await page.textContent('.footer .build'), 'Dovrelinth · User · v1.3.0');
      await shot(page, 'idle-light-vi');

      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=status-line]', 'Đang kết nối 1.1.1.1 (an toàn RDP)...');
      await seen(page, '[data-testid=power]', 'Đang nối', 'aria-label');
      assert.equal(await page.isDisabled('[data-testid=power]'), true);
      assert.equal(await page.locator('.dial-arc').count(), 1);
      await shot(page, 'busy-light-vi');

      await host.cmd('release connect');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.active);
      await seen(page, '[data-testid=power]', 'Tắt', 'aria-label');
      assert.equal(await page.locator('.dial-arc').count(), 0);
      await seen(page, '[data-testid=tunnel-tile] .tile-value', '104.28.1.2');
      assert.equal(await page.textContent('[data-testid=tunnel-tile] .tile-sub'), 'warp=on · SIN');
      assert.equal(await page.textContent('[data-testid=browser-edge] .browser-state'), '1.1.1.1');
      assert.equal(await page.textContent('[data-testid=browser-chrome] .browser-state'), 'Mạng gốc');
      assert.equal((await host.snapshot()).active, true);
      await shot(page, 'active-light-vi');

      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.idle);
      assert.equal((await host.snapshot()).active, false);
      assert.deepEqual(foreign, []);
      await context.close();
    } finally {
      assert.deepEqual(await host.stop(), { code: 0, signal: null });
    }
  });

  it('installs a missing engine on switch-on, shows its progress, and a failed connection', async () => {
    const host = await startHost();
    try {
      await host.cmd('engine missing');
      await host.cmd('hold install');
      await host.cmd('fail connect không kết nối được tới máy chủ 1.1.1.1 nào');
      const { page, context } = await open(host);
      await seen(page, '[data-testid=status-line]', 'Chưa có lõi Cloudflare, tự cài khi bật');
      await seen(page, '[data-testid=power]', 'Cài & Bật', 'aria-label');
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=install-progress] .progress-text', 'Đang tải lõi WireGuard 1.1.1.1...0%');
      assert.equal(await page.$eval('[data-testid=install-progress] .progress-fill', (e) => e.style.width), '4%');
      await seen(page, '[data-testid=status-line]', 'Đang tải lõi WireGuard 1.1.1.1...');
      assert.equal(await page.getAttribute('[data-testid=power]', 'aria-label'), 'Đang nối');
      await shot(page, 'install-progress-light-vi');

      await host.cmd('release install');
      await seen(page, '[data-testid=error-strip]', 'không kết nối được tới máy chủ 1.1.1.1 nào');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.idle);
      assert.equal(await page.locator('[data-testid=install-progress]').count(), 0);
      assert.equal(await page.getAttribute('[data-testid=power]', 'aria-label'), 'Bật');

      await host.cmd('fail connect');
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.active);
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('switches language and theme, in both states, with the colours of each theme', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      for (const theme of ['light', 'dark']) {
        for (const lang of ['vi', 'en']) {
          const t = TEXTS[lang];
          // One change at a time: each sends the whole settings as the page
          // last saw them.
          if ((await host.snapshot()).settings.language !== lang) {
            await page.click(`.segmented.lang button:has-text("${lang.toUpperCase()}")`);
            await settled(async () => (await host.snapshot()).settings.language === lang, `${lang} saved`);
          }
          if ((await host.snapshot()).settings.theme !== theme) {
            await page.click('[data-testid=theme-button]');
            await settled(async () => (await host.snapshot()).settings.theme === theme, `${theme} saved`);
          }
          await seen(page, '.segmented.lang button[aria-pressed=true]', lang.toUpperCase());
          await seen(page, '[data-testid=status-line]', t.idle);
          await seen(page, '[data-testid=theme-button]', t.themeTitle[theme], 'title');
          assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
          assert.equal(await page.textContent('[data-testid=routing-card] .card-title'), t.routing);
          assert.equal(await page.textContent('[data-testid=browsers-card] .card-title'), t.browsers);
          assert.equal(await page.textContent('[data-testid=route-badge]'), t.badge);
          assert.equal(await page.textContent('[data-testid=update-button]'), t.update);
          assert.equal(await page.textContent('[data-testid=tunnel-tile] .tile-value'), t.offLabel);
          assert.match(await page.textContent('[data-testid=direct-tile] .tile-label'), new RegExp(`^${t.direct.replace(/[()]/g, '\\$&')}$`));
          await seenStyle(page, '[data-testid=connection-card]', 'backgroundColor', CARD[theme]);
          await seenStyle(page, 'body', 'backgroundColor', PAGE_BG[theme]);
          await shot(page, `idle-${theme}-${lang}`);

          await page.click('[data-testid=power]');
          await seen(page, '[data-testid=status-line]', t.active);
          await seen(page, '[data-testid=power]', t.tapOff, 'aria-label');
          await seen(page, '[data-testid=tunnel-tile] .tile-value', '104.28.1.2');
          await shot(page, `active-${theme}-${lang}`);
          await page.click('[data-testid=power]');
          await seen(page, '[data-testid=power]', t.tapOn, 'aria-label');
        }
      }
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('switches browsers and clear-on-exit, and opens browsers through the launcher', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      const chromeSwitch = '[data-testid=browser-chrome] [role=switch]';
      await seen(page, chromeSwitch, 'false', 'aria-checked');
      await page.click(chromeSwitch);
      await seen(page, chromeSwitch, 'true', 'aria-checked');
      assert.equal((await host.snapshot()).settings.enable_chrome, true);

      const clearOnExit = '[data-testid=browsers-card] .check input';
      assert.equal(await page.isChecked(clearOnExit), true);
      await page.click(clearOnExit);
      await settled(async () => (await host.snapshot()).settings.cleanup_on_exit === false, 'clear-on-exit off');
      await settle(page, host);
      assert.equal(await page.isChecked(clearOnExit), false);

      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=browser-chrome] .browser-state', '1.1.1.1');
      assert.equal(await page.textContent('[data-testid=browser-edge] .browser-state'), '1.1.1.1');
      await page.click('[data-testid=browser-edge] button:has-text("Mở")');
      await page.click('[data-testid=browser-chrome] button:has-text("Tách")');
      const { launcher } = await settled(async () => {
        const c = await host.cmd('calls');
        return c.launcher.length >= 2 && c;
      }, 'two launches');
      assert.deepEqual(
        launcher.map((c) => [c.op, c.kind, c.isolated]),
        [
          ['browser', 'edge', false],
          ['browser', 'chrome', true],
        ],
      );
      await shot(page, 'browsers-active-light-vi');

      // Switching both off while connected is refused by the back-end; the
      // strip shows its words and the page follows the stored settings.
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=power]', 'Bật', 'aria-label');
      await page.click('[data-testid=browser-edge] [role=switch]');
      await page.click(chromeSwitch);
      await seen(page, chromeSwitch, 'false', 'aria-checked');
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=error-strip]', 'hãy bật ít nhất 1 trình duyệt (Microsoft Edge hoặc Google Chrome)');
      await page.click('[data-testid=error-strip] button[aria-label="Đóng thông báo lỗi"]');
      await seen(page, '[data-testid=error-strip]', undefined);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('edits routing scope: saves modes, domains and rules, and shows a refusal', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      const seg = (label) => `[data-testid=routing-card] .segmented button:has-text("${label}")`;
      const posts = [];
      page.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname));

      // Disconnected: a mode Connect could not use (no rules yet) is not
      // saved; "all" is saved at once.
      await settle(page, host);
      await page.click(seg('1 Link = 1 IP'));
      await seen(page, '[data-testid=routing-card] .rules-empty', 'Chưa có luật định tuyến cho từng link');
      await settle(page, host);
      assert.deepEqual(posts, []);
      assert.equal((await host.snapshot()).settings.routing_mode, 'all');
      await page.click(seg('Toàn bộ'));
      await settled(async () => (await host.snapshot()).settings.routing_mode === 'all', 'all mode saved');
      await seen(page, '[data-testid=routing-card] .help', 'Mọi web trên trình duyệt chọn đi qua 1.1.1.1 (bỏ qua LAN/localhost)');

      // Connected: editing sends nothing until apply.
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.active);
      await settle(page, host);
      posts.length = 0;
      await page.click(seg('1 Link = 1 IP'));
      await page.fill('[data-testid=rule-pattern]', 'chat.example');
      await page.click('[data-testid=rule-add]');
      await page.fill('[data-testid=rule-pattern]', 'bank.example');
      await page.selectOption('[data-testid=rule-action]', 'proxy');
      await page.fill('[data-testid=rule-proxy]', '192.0.2.10:8080');
      await page.click('[data-testid=rule-add]');
      await page.uncheck('[data-testid=rules] li:first-child input[type=checkbox]');
      await page.selectOption('[data-testid=default-action]', 'warp');
      assert.deepEqual(await page.locator('[data-testid=rules] .rule-action').allTextContents(), ['1.1.1.1', '192.0.2.10:8080']);
      assert.equal(await page.locator('[data-testid=rules] li.disabled .rule-pattern').textContent(), 'chat.example');
      assert.deepEqual(posts, []);
      assert.equal((await host.snapshot()).settings.routing_mode, 'all');
      await page.click('[data-testid=apply]');
      await seen(page, '[data-testid=apply]', 'Đã lưu');
      await shot(page, 'rules-active-light-vi');
      let s = (await host.snapshot()).settings;
      assert.equal(s.routing_mode, 'rules');
      assert.equal(s.default_action, 'warp');
      assert.deepEqual(
        s.rules.map((r) => [r.pattern, r.action, r.proxy ?? '', r.enabled]),
        [
          ['chat.example', 'warp', '', false],
          ['bank.example', 'proxy', '192.0.2.10:8080', true],
        ],
      );
      assert.deepEqual(posts, ['/api/settings']);
      await seen(page, '[data-testid=browser-edge] .browser-state', 'Theo luật');
      await seen(page, '[data-testid=apply]', 'Áp dụng');

      await settle(page, host);
      await page.click(seg('Theo link'));
      await page.fill('[data-testid=domains]', 'a.example, b.example\n\n,');
      await page.click('[data-testid=apply]');
      await seen(page, '[data-testid=apply]', 'Đã lưu');
      s = (await host.snapshot()).settings;
      assert.equal(s.routing_mode, 'domains');
      assert.deepEqual(s.domains, ['a.example', 'b.example']);
      assert.equal(await page.inputValue('[data-testid=domains]'), 'a.example\nb.example');
      await seen(page, '[data-testid=apply]', 'Áp dụng');

      // An invalid rule is refused by the page, in the words Connect would
      // use, and nothing is sent.
      await settle(page, host);
      await page.click(seg('1 Link = 1 IP'));
      posts.length = 0;
      // The chosen action stays "proxy" from the last rule; without an
      // address the add button does nothing.
      await page.fill('[data-testid=rule-pattern]', 'bad host!');
      await page.click('[data-testid=rule-add]');
      assert.equal(await page.locator('[data-testid=rules] li').count(), 2);
      await page.selectOption('[data-testid=rule-action]', 'warp');
      await page.click('[data-testid=rule-add]');
      await seen(page, '[data-testid=refusal-pattern]', 'tên miền không hợp lệ: "bad host!"');
      assert.equal(await page.locator('[data-testid=rules] li').count(), 2);
      assert.equal(await page.getAttribute('[data-testid=rule-pattern]', 'aria-invalid'), 'true');
      assert.equal(await page.inputValue('[data-testid=rule-pattern]'), 'bad host!');
      assert.deepEqual(posts, []);
      assert.equal((await host.snapshot()).settings.routing_mode, 'domains');
      await shot(page, 'routing-error-light-vi');
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('walks the update button through checking, available and downloading, to the failure', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      const button = '[data-testid=update-button]';
      const colour = (want) => seenStyle(page, button, 'color', want);
      await seen(page, button, 'Cập nhật');
      await colour(GREEN);

      // The silent check of the start-up must be over before the gate closes.
      await settled(async () => (await host.snapshot()).update.checked_at, 'start-up update check');
      await host.cmd('hold check');
      await page.click(button);
      await seen(page, button, 'Kiểm tra...');
      assert.equal(await page.isDisabled(button), true);
      await colour(ACCENT);
      await host.cmd('release check');
      await seen(page, '[data-testid=update-notice]', 'Bạn đang dùng bản mới nhất (v1.3.0)');
      await seen(page, button, 'Cập nhật');

      await host.cmd('update 1.4.0');
      await page.click(button);
      await seen(page, button, 'Cập nhật v1.4.0');
      await colour(AMBER);
      await seen(page, '[data-testid=update-banner] .banner-title', 'Có phiên bản mới: v1.4.0');
      assert.equal(await page.textContent('[data-testid=update-banner] .banner-notes'), 'Sửa lỗi kết nối lại sau khi máy ngủ');
      assert.equal(await page.getAttribute(button, 'title'), 'Có bản mới v1.4.0');
      await shot(page, 'update-available-light-vi');

      await host.cmd('hold download');
      await page.click('[data-testid=banner-install]');
      await seen(page, button, 'Đang tải 42%');
      assert.equal(await page.isDisabled(button), true);
      await seen(page, '[data-testid=banner-install]', '42%');
      assert.equal(await page.isDisabled('[data-testid=banner-install]'), true);
      await shot(page, 'update-downloading-light-vi');

      await host.cmd('release download');
      await seen(page, '[data-testid=error-strip]', 'không tải được bản cập nhật: máy chủ thử không có tệp');
      await seen(page, button, 'Cập nhật v1.4.0');
      assert.equal(await page.isDisabled(button), false);
      await shot(page, 'update-failed-light-vi');
      const { launcher } = await host.cmd('calls');
      assert.deepEqual(launcher, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('follows back-end changes over the event stream', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      await seen(page, '[data-testid=status-line]', TEXTS.vi.idle);

      // The tray switches routing on: the page follows without asking.
      await host.cmd('tray toggle');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.active);

      // A rule added but not applied (nothing is sent while connected)...
      await settle(page, host);
      await page.click('[data-testid=routing-card] .segmented button:has-text("1 Link = 1 IP")');
      await page.fill('[data-testid=rule-pattern]', 'draft.example');
      await page.click('[data-testid=rule-add]');
      await seen(page, '[data-testid=rules] .rule-pattern', 'draft.example');

      const count = Number(await page.textContent('[data-testid=log-button]'));
      await host.cmd('log warn app dòng từ máy chủ thử');
      await seen(page, '[data-testid=log-button]', (v) => Number(v) > count);
      await page.click('[data-testid=log-button]');
      const line = page.locator('[data-testid=log-panel] .log-line').filter({ hasText: 'dòng từ máy chủ thử' });
      assert.equal(await line.count(), 1);
      assert.match(await line.textContent(), /^\d\d:\d\d:\d\d \[app\] dòng từ máy chủ thử$/);
      assert.equal(await line.locator('.log-msg').getAttribute('class'), 'log-msg warn');

      // The default route moves: the guard switches routing off by itself.
      await host.cmd('route 192.0.2.254');
      await seen(page, '[data-testid=route-badge]', 'Cảnh báo route');
      await seen(page, '[data-testid=status-line]', TEXTS.vi.idle);
      assert.equal(await page.getAttribute('[data-testid=route-badge]', 'title'), 'gateway đổi 192.0.2.1 -> 192.0.2.254');
      // ...outlives the snapshots, until the user discards it.
      assert.equal(await page.textContent('[data-testid=rules] .rule-pattern'), 'draft.example');
      await shot(page, 'route-alert-logs-light-vi');
      await page.click('[data-testid=log-button]');
      await page.click('[data-testid=discard]');
      await seen(page, '[data-testid=routing-card] .segmented button:has-text("Toàn bộ")', 'true', 'aria-pressed');
      assert.equal(await page.locator('[data-testid=rule-pattern]').count(), 0);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
