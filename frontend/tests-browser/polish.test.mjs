// The page as a new user meets it, in chromium against the program's own web
// UI server and Controller (tests/webui_host): readable in both themes,
// whole in small and zoomed windows, usable by keyboard and screen reader,
// honest about what is saved and about a program that has stopped.
// Screenshots of every screen go to build/screenshots/ (or
// $DOVRELINTH_SCREENSHOTS) for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium, openApp } from './chromium.mjs';
import { open as openPage, PATIENCE, seen, settle, settled, shot, shots, skip, startForwarder, startHost } from './host.mjs';
import { captionFit, controlNames, layoutProblems, textContrasts } from './measure.mjs';

let browser;
const open = (host, options) => openPage(browser, host, options);

// The windows every screen is looked at in: the desktop window, a narrow
// one, and the desktop window at 200 % zoom (half the CSS pixels, twice the
// device pixels).
const SIZES = [
  { name: '436', width: 436, height: 690 },
  { name: '360', width: 360, height: 690 },
  { name: '320', width: 320, height: 690 },
  { name: 'zoom200', width: 218, height: 345, scale: 2 },
];

const T = {
  vi: {
    idle: 'Sẵn sàng bật 1.1.1.1 cho trình duyệt',
    active: '1.1.1.1 đang hoạt động cho trình duyệt',
    offline: 'Orvantix Dovrelinth không chạy',
    rdpUnknown: 'RDP chưa rõ',
    rdpSafe: 'RDP An toàn',
    captions: { install: 'Cài & Bật', busy: 'Đang nối', active: 'Tắt', idle: 'Bật' },
    closeError: 'Đóng thông báo lỗi',
    closeLogs: 'Đóng nhật ký',
    saved: 'Đã lưu',
    apply: 'Áp dụng',
  },
  en: {
    idle: 'Ready to route browser via 1.1.1.1',
    active: '1.1.1.1 active for browser traffic',
    offline: 'Orvantix Dovrelinth is not running',
    rdpUnknown: 'RDP unknown',
    rdpSafe: 'RDP Safe',
    captions: { install: 'Install', busy: 'Linking', active: 'Disconnect', idle: 'Connect' },
    closeError: 'Close error',
    closeLogs: 'Close logs',
    saved: 'Saved',
    apply: 'Apply',
  },
};

// The Parts' own palette, which the page keeps as it is even where a pair
// reads below 4.5:1 (its ratios are reported, not changed). Any other pair
// on screen is the page's own choice and must reach 4.5:1.
const PALETTE = {
  light: {
    text: ['#111827', '#4b5565', '#6b7487', '#1565ff', '#16a34a', '#dc2626', '#d97706', '#b45309', '#059669'],
    ground: ['#f5f7fa', '#ffffff', '#eceff4'],
  },
  dark: {
    text: ['#eef0f5', '#a3a9b8', '#7a8296', '#5c95ff', '#4cc38a', '#e5484d', '#fbbf24', '#059669'],
    ground: ['#0b0d14', '#11141c', '#1a1e28'],
  },
};

async function setLanguage(page, host, lang) {
  if ((await host.snapshot()).settings.language === lang) return;
  await page.click(`.segmented.lang button:has-text("${lang.toUpperCase()}")`);
  await settled(async () => (await host.snapshot()).settings.language === lang, `${lang} saved`);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

async function setTheme(page, host, theme) {
  if ((await host.snapshot()).settings.theme === theme) return;
  await page.click('[data-testid=theme-button]');
  await settled(async () => (await host.snapshot()).settings.theme === theme, `${theme} saved`);
  // Colours move over 150 ms.
  await page.waitForTimeout(300);
}

async function scrollMiddle(page, selector) {
  await page.evaluate((sel) => {
    const m = document.querySelector('.middle');
    if (sel === 'bottom') m.scrollTop = m.scrollHeight;
    else if (sel === 'top') m.scrollTop = 0;
    else document.querySelector(sel)?.scrollIntoView({ block: 'start' });
  }, selector);
  await page.waitForTimeout(50);
}

// Every text on screen reaches 4.5:1, but for the Parts' own palette pairs,
// which are returned for the report.
const partPairs = new Map();
async function assertContrast(page, theme, where) {
  const low = [];
  for (const p of await textContrasts(page)) {
    if (p.ratio >= 4.5) continue;
    const palette = PALETTE[theme];
    if (palette.text.includes(p.fg) && (palette.ground.includes(p.bg) || p.part)) {
      partPairs.set(`${theme} ${p.fg} on ${p.bg} (${p.what})`, p.ratio);
      continue;
    }
    low.push(`${p.what} "${p.text}": ${p.fg} on ${p.bg} = ${p.ratio}`);
  }
  assert.deepEqual(low, [], `${where}: text below 4.5:1`);
}

async function assertWhole(page, where) {
  assert.deepEqual(await layoutProblems(page), [], where);
}

describe('the page for a new user, against the real web UI server', { skip }, () => {
  before(async () => {
    mkdirSync(shots, { recursive: true });
    browser = await launchChromium();
  });
  after(async () => {
    if (partPairs.size) {
      console.log('# Palette pairs of the Parts below 4.5:1 (kept as specified):');
      for (const [k, v] of [...partPairs].sort()) console.log(`#   ${k}: ${v}:1`);
    }
    await browser?.close();
  });

  it('fits every power button caption on one line inside its circle, in both languages', async () => {
    for (const lang of ['vi', 'en']) {
      const host = await startHost();
      try {
        await host.cmd('engine missing');
        const { page, context } = await open(host);
        await setLanguage(page, host, lang);
        const measure = async (state) => {
          await seen(page, '[data-testid=power]', T[lang].captions[state], 'aria-label');
          await page.evaluate(() => document.fonts.ready);
          const fit = await captionFit(page);
          assert.equal(fit.text, T[lang].captions[state]);
          assert.equal(fit.lines, 1, `${lang} ${state}: ${JSON.stringify(fit)}`);
          assert.equal(fit.overflows, false, `${lang} ${state}: ${JSON.stringify(fit)}`);
          assert.deepEqual(fit.outside, [], `${lang} ${state} leaves the circle: ${JSON.stringify(fit)}`);
          assert.ok(fit.fontPx >= 8, `${lang} ${state}: ${fit.fontPx}px`);
          assert.equal(fit.circle, 52);
          console.log(`# caption ${lang} ${state} "${fit.text}": ${fit.fontPx}px, ${fit.textWidth}px wide`);
          await shot(page, `caption-${state}-light-${lang}`);
        };
        await measure('install');
        await host.cmd('hold install');
        await page.click('[data-testid=power]');
        await measure('busy');
        await host.cmd('release install');
        await measure('active');
        await page.click('[data-testid=power]');
        await measure('idle');
        await context.close();
      } finally {
        await host.stop();
      }
    }
  });

  it('announces state changes through the live region', async () => {
    const host = await startHost();
    try {
      await host.cmd('hold connect');
      const { page, context } = await open(host);
      const live = '[data-testid=live]';
      assert.equal(await page.getAttribute(live, 'aria-live'), 'polite');
      assert.equal(await page.getAttribute(live, 'role'), 'status');
      await seen(page, live, T.vi.idle);
      await page.click('[data-testid=power]');
      await seen(page, live, 'Đang kết nối 1.1.1.1 (an toàn RDP)...');
      await host.cmd('release connect');
      await seen(page, live, T.vi.active);
      await host.cmd('route 192.0.2.254');
      await seen(page, live, `Cảnh báo route: gateway đổi 192.0.2.1 -> 192.0.2.254. ${T.vi.idle}`);
      // A failure is read out by the error strip, an alert of its own.
      await host.cmd('fail connect không kết nối được tới máy chủ 1.1.1.1 nào');
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=error-strip]', (v) => v?.includes('không kết nối được'));
      assert.equal(await page.getAttribute('[data-testid=error-strip]', 'role'), 'alert');
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('reads at 4.5:1 or better wherever the colours are the page’s own, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      const host = await startHost();
      try {
        const { page, context } = await open(host);
        await setTheme(page, host, theme);
        await seen(page, '[data-testid=direct-tile] .tile-value', '203.0.113.7');
        await assertContrast(page, theme, `${theme} idle`);

        await page.click('[data-testid=power]');
        await seen(page, '[data-testid=status-line]', T.vi.active);
        await page.waitForTimeout(300);
        await assertContrast(page, theme, `${theme} active`);
        await page.click('[data-testid=power]');
        await seen(page, '[data-testid=status-line]', T.vi.idle);

        await page.click('[data-testid=routing-card] .segmented button:has-text("Theo link")');
        await page.fill('[data-testid=domains]', 'not a domain!!');
        await page.click('[data-testid=apply]');
        await seen(page, '[data-testid=refusal-domains]', 'tên miền không hợp lệ: "not a domain!!"');
        await host.cmd('fail connect không kết nối được tới máy chủ 1.1.1.1 nào');
        await page.click('[data-testid=power]');
        await seen(page, '[data-testid=error-strip]', (v) => v?.includes('không kết nối được'));
        await page.mouse.move(0, 0);
        await assertContrast(page, theme, `${theme} error and refusal`);
        await shot(page, `error-refusal-${theme}-vi`);
        await page.click(`[aria-label="${T.vi.closeError}"]`);
        await host.cmd('fail connect');
        await page.click('[data-testid=discard]');

        for (const level of ['info', 'ok', 'warn', 'error']) await host.cmd(`log ${level} app dòng ${level}`);
        await page.click('[data-testid=log-button]');
        await assertContrast(page, theme, `${theme} log panel`);
        await shot(page, `logs-${theme}-vi`);
        await page.keyboard.press('Escape');

        await host.cmd('update none');
        await page.click('[data-testid=update-button]');
        await seen(page, '[data-testid=update-notice]', (v) => v?.includes('Bạn đang dùng bản mới nhất'));
        await assertContrast(page, theme, `${theme} notice`);
        await page.keyboard.press('Escape');
        await host.cmd('update 1.4.0');
        await page.click('[data-testid=update-button]');
        await seen(page, '[data-testid=update-banner] .banner-title', 'Có phiên bản mới: v1.4.0');
        await assertContrast(page, theme, `${theme} update available`);
        await shot(page, `update-available-${theme}-vi`);
        await context.close();
      } finally {
        await host.stop();
      }
    }
  });

  it('stays whole and readable at 360 and 320 px wide and at 200 % zoom, in both languages and themes', async () => {
    for (const size of SIZES) {
      const host = await startHost();
      try {
        const { page, context } = await open(host, size);
        for (const [lang, theme] of [
          ['vi', 'light'],
          ['en', 'dark'],
          ['en', 'light'],
          ['vi', 'dark'],
        ]) {
          await setLanguage(page, host, lang);
          await setTheme(page, host, theme);
          const tag = `${size.name}-${theme}-${lang}`;
          await seen(page, '[data-testid=status-line]', T[lang].idle);
          await scrollMiddle(page, 'top');
          await assertWhole(page, `${tag} idle`);
          await shot(page, `whole-idle-${tag}`);

          // The routing card with a full rule list and a long proxy rule.
          await page.click('[data-testid=routing-card] .segmented button >> nth=2');
          await page.waitForSelector('[data-testid=rule-pattern]');
          if ((await page.locator('[data-testid=rules] li').count()) === 0) {
            for (const [pattern, action, proxy] of [
              ['chat.example', 'warp', ''],
              ['a-very-long-subdomain.of.some.bank.example', 'proxy', 'socks5://user:secret@192.0.2.10:1080'],
              ['direct.example', 'direct', ''],
            ]) {
              await page.fill('[data-testid=rule-pattern]', pattern);
              await page.selectOption('[data-testid=rule-action]', action);
              if (proxy) await page.fill('[data-testid=rule-proxy]', proxy);
              await page.click('[data-testid=rule-add]');
            }
            await page.selectOption('[data-testid=rule-action]', 'proxy');
          }
          await scrollMiddle(page, '[data-testid=routing-card]');
          await assertWhole(page, `${tag} rules`);
          await shot(page, `whole-rules-${tag}`);
          await page.click('[data-testid=routing-card] .segmented button >> nth=1');
          await scrollMiddle(page, '[data-testid=routing-card]');
          await assertWhole(page, `${tag} domains`);
          await shot(page, `whole-domains-${tag}`);
          await page.click('[data-testid=discard]');
          await scrollMiddle(page, 'bottom');
          await assertWhole(page, `${tag} browsers`);
          await shot(page, `whole-browsers-${tag}`);

          await page.click('[data-testid=log-button]');
          await assertWhole(page, `${tag} logs`);
          await shot(page, `whole-logs-${tag}`);
          await page.keyboard.press('Escape');

          await page.click('[data-testid=power]');
          await seen(page, '[data-testid=status-line]', T[lang].active);
          await scrollMiddle(page, 'top');
          await assertWhole(page, `${tag} active`);
          await shot(page, `whole-active-${tag}`);
          await page.click('[data-testid=power]');
          await seen(page, '[data-testid=status-line]', T[lang].idle);
        }
        await context.close();
      } finally {
        await host.stop();
      }
    }
  });

  it('refuses entries Connect would refuse next to the field, in the page language, and saves nothing', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      const posts = [];
      page.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname));
      for (const lang of ['vi', 'en']) {
        await setLanguage(page, host, lang);
        await settle(page, host);
        posts.length = 0;
        const before = (await host.snapshot()).settings;
        // No domains are stored: the mode alone is not saved either.
        await page.click('[data-testid=routing-card] .segmented button >> nth=1');
        await page.fill('[data-testid=domains]', 'good.example\nnot a domain!!');
        await page.click('[data-testid=apply]');
        await seen(
          page,
          '[data-testid=refusal-domains]',
          lang === 'vi' ? 'tên miền không hợp lệ: "not a domain!!"' : 'Invalid domain: "not a domain!!"',
        );
        assert.equal(await page.getAttribute('[data-testid=domains]', 'aria-describedby'), 'refusal-domains');
        await shot(page, `refusal-domains-light-${lang}`);
        assert.deepEqual(posts, []);
        await page.click('[data-testid=discard]');
        await page.click('[data-testid=routing-card] .segmented button >> nth=2');
        await page.fill('[data-testid=rule-pattern]', 'bank.example');
        await page.selectOption('[data-testid=rule-action]', 'proxy');
        await page.fill('[data-testid=rule-proxy]', 'ftp://10.0.0.1:21');
        await page.click('[data-testid=rule-add]');
        await seen(
          page,
          '[data-testid=refusal-proxy]',
          lang === 'vi'
            ? 'giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://'
            : 'Proxy protocol not supported (ftp); use http:// or socks5://',
        );
        assert.equal(await page.locator('[data-testid=rules] li').count(), 0);
        await page.click('[data-testid=apply]');
        await seen(
          page,
          '[data-testid=refusal-rules]',
          lang === 'vi' ? 'hãy thêm và bật ít nhất 1 luật Link -> IP/Proxy' : 'Add and enable at least 1 Link -> IP/Proxy rule',
        );
        await shot(page, `refusal-rules-light-${lang}`);
        // Nothing was sent for any of it, and "Saved" never showed.
        assert.deepEqual(posts, []);
        assert.notEqual(await page.textContent('[data-testid=apply]'), T[lang].saved);
        const now = (await host.snapshot()).settings;
        assert.deepEqual(now.domains, before.domains);
        assert.deepEqual(now.rules, before.rules);
        assert.equal(now.routing_mode, 'all');
        await page.click('[data-testid=discard]');
      }
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('keeps typed edits through another tab’s theme change and the user’s own Check', async () => {
    const host = await startHost();
    try {
      await host.cmd('tray toggle');
      const { page, context } = await open(host);
      await seen(page, '[data-testid=status-line]', T.vi.active);
      await page.click('[data-testid=routing-card] .segmented button:has-text("Theo link")');
      await page.fill('[data-testid=domains]', 'typed.example\nsecond.example');
      const other = await open(host);
      await other.page.click('[data-testid=theme-button]');
      await settled(async () => (await host.snapshot()).settings.theme === 'dark', 'theme from the other tab');
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      await page.click('button:has-text("Kiểm tra")');
      await settle(page, host);
      assert.equal(await page.inputValue('[data-testid=domains]'), 'typed.example\nsecond.example');
      assert.equal(await page.getAttribute('[data-testid=routing-card] .segmented button:has-text("Theo link")', 'aria-pressed'), 'true');
      await shot(page, 'unsaved-edit-dark-vi');
      await page.click('[data-testid=apply]');
      await seen(page, '[data-testid=apply]', T.vi.saved);
      assert.deepEqual((await host.snapshot()).settings.domains, ['typed.example', 'second.example']);
      assert.equal(await page.locator('[data-testid=discard]').count(), 0);
      await other.context.close();
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('sends one switch-on for a double click on the power button', async () => {
    const host = await startHost();
    try {
      await host.cmd('hold connect');
      const { page, context } = await open(host);
      const enables = [];
      page.on('request', (r) => r.url().endsWith('/api/enable') && enables.push(r));
      await page.dblclick('[data-testid=power]');
      await seen(page, '[data-testid=status-line]', 'Đang kết nối 1.1.1.1 (an toàn RDP)...');
      await host.cmd('release connect');
      await seen(page, '[data-testid=status-line]', T.vi.active);
      await settle(page, host);
      assert.equal(enables.length, 1);
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('keeps the error strip in view when the middle is scrolled down in a short window', async () => {
    const host = await startHost();
    try {
      await host.cmd('fail connect không kết nối được tới máy chủ 1.1.1.1 nào');
      const { page, context } = await open(host, { width: 436, height: 560 });
      await page.click('[data-testid=routing-card] .segmented button:has-text("1 Link = 1 IP")');
      await scrollMiddle(page, 'bottom');
      assert.ok((await page.$eval('.middle', (m) => m.scrollTop)) > 0, 'the middle scrolls');
      // Switched on from the keyboard while the button is out of sight.
      await page.focus('[data-testid=power]');
      await page.keyboard.press('Enter');
      await seen(page, '[data-testid=error-strip]', (v) => v?.includes('không kết nối được'));
      const inView = await page.evaluate(() => {
        const m = document.querySelector('.middle').getBoundingClientRect();
        const s = document.querySelector('[data-testid=error-strip]').getBoundingClientRect();
        return s.top >= m.top - 0.5 && s.bottom <= m.bottom + 0.5 && s.height > 0;
      });
      assert.equal(inView, true);
      await shot(page, 'error-scrolled-light-vi');
      // Closed from the keyboard, the focus goes back to the power button.
      await page.keyboard.press('Shift+Tab');
      let guard = 0;
      while ((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) !== T.vi.closeError && guard++ < 40) {
        await page.keyboard.press('Shift+Tab');
      }
      await page.keyboard.press('Enter');
      await seen(page, '[data-testid=error-strip]', undefined);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'power');
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('types routing entries in monospace, shows two whole rows with a cue, masks proxy passwords', async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host);
      await page.click('[data-testid=routing-card] .segmented button:has-text("Theo link")');
      const family = (sel) => page.$eval(sel, (e) => getComputedStyle(e).fontFamily);
      assert.match(await family('[data-testid=domains]'), /^"?JetBrains Mono/);
      // The whole example placeholder shows.
      const area = await page.$eval('[data-testid=domains]', (e) => ({ rows: e.rows, fits: e.scrollHeight <= e.clientHeight }));
      assert.deepEqual(area, { rows: 3, fits: true });
      await page.click('[data-testid=routing-card] .segmented button:has-text("1 Link = 1 IP")');
      assert.match(await family('[data-testid=rule-pattern]'), /^"?JetBrains Mono/);
      await page.selectOption('[data-testid=rule-action]', 'proxy');
      assert.match(await family('[data-testid=rule-proxy]'), /^"?JetBrains Mono/);
      const rules = [
        ['a-very-long-subdomain.of.some.bank.example', 'socks5://user:secret@192.0.2.10:1080'],
        ['b.example', '192.0.2.11:8080'],
        ['c.example', '192.0.2.12:8080'],
        ['d.example', '192.0.2.13:8080'],
      ];
      for (const [pattern, proxy] of rules) {
        await page.fill('[data-testid=rule-pattern]', pattern);
        await page.fill('[data-testid=rule-proxy]', proxy);
        await page.click('[data-testid=rule-add]');
      }
      const list = await page.$eval('[data-testid=rules]', (ul) => {
        const box = ul.getBoundingClientRect();
        const rows = [...ul.children].map((li) => li.getBoundingClientRect());
        const whole = rows.filter((r) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5).length;
        const cut = rows.filter((r) => r.top < box.bottom - 0.5 && r.bottom > box.bottom + 0.5).length;
        return { whole, cut };
      });
      assert.deepEqual(list, { whole: 2, cut: 0 });
      await seen(page, '[data-testid=rules-more]', '+2');
      const labels = await page.locator('[data-testid=rules] .rule-action').allTextContents();
      assert.equal(labels[0], 'socks5://user:•••@192.0.2.10:1080');
      assert.equal(await page.locator('[data-testid=routing-card]').innerHTML().then((h) => h.includes('secret')), false);
      // The long pattern leaves the address whole.
      const proxyCut = await page.$eval('[data-testid=rules] li:first-child .rule-action', (e) => e.scrollWidth > e.clientWidth);
      assert.equal(proxyCut, false);
      await shot(page, 'rules-list-light-vi');
      await page.$eval('[data-testid=rules]', (ul) => (ul.scrollTop = ul.scrollHeight));
      await seen(page, '[data-testid=rules-more]', undefined);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('names every control in the page language, follows it in <html lang>, closes overlays with Escape', async () => {
    const host = await startHost();
    try {
      await host.cmd('update 1.4.0');
      const { page, context } = await open(host);
      for (const lang of ['vi', 'en']) {
        await setLanguage(page, host, lang);
        assert.equal(await page.getAttribute('html', 'lang'), lang);
        await page.click('[data-testid=routing-card] .segmented button >> nth=2');
        await page.fill('[data-testid=rule-pattern]', 'x.example');
        await page.click('[data-testid=rule-add]');
        await page.click('[data-testid=log-button]');
        const names = await controlNames(page);
        assert.deepEqual(names.filter((n) => n.name === ''), [], `${lang}: controls without a name`);
        const byTestid = Object.fromEntries(names.filter((n) => n.testid).map((n) => [n.testid, n.name]));
        const count = await page.textContent('[data-testid=log-button]');
        assert.equal(byTestid['log-button'], lang === 'vi' ? `Nhật ký kỹ thuật, ${count} dòng` : `Technical logs, ${count} entries`);
        const iconNames = names.filter((n) => n.tag === 'button').map((n) => n.name);
        assert.ok(iconNames.includes(T[lang].closeLogs), `${lang}: ${iconNames}`);
        assert.ok(iconNames.includes(lang === 'vi' ? 'Xoá x.example' : 'Remove x.example'));
        assert.ok(await page.locator(`h2:has-text("${lang === 'vi' ? 'Kết nối' : 'Connection'}")`).count());
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('[data-testid=log-panel]').count(), 0);
        await page.click('[data-testid=discard]');
      }
      await page.click('[data-testid=update-button]');
      await seen(page, '[data-testid=update-banner] .banner-title', 'New version available: v1.4.0');
      await page.keyboard.press('Escape');
      await seen(page, '[data-testid=update-banner]', undefined);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it('shows a neutral state until the first snapshot', async () => {
    const host = await startHost();
    try {
      for (const size of SIZES.filter((s) => s.name !== '320')) {
        const context = await browser.newContext({ viewport: { width: size.width, height: size.height }, deviceScaleFactor: size.scale ?? 1 });
        // The first answers are held back: only the page itself arrives.
        await context.route(/\/api\/(snapshot|events)$/, () => {});
        const page = await context.newPage();
        await page.goto(host.url + '?app=1');
        await page.waitForSelector('[data-testid=loading]');
        assert.equal(await page.textContent('[data-testid=route-badge]'), T.vi.rdpUnknown);
        assert.equal(await page.locator('[data-testid=route-badge] .dot.ok').count(), 0);
        assert.equal(await page.textContent('.footer .build'), 'Dovrelinth · v1.3.0');
        await assertWhole(page, `loading ${size.name}`);
        await shot(page, `loading-${size.name}-light-vi`);
        await context.close();
      }
    } finally {
      await host.stop();
    }
  });

  it('says at once that the program is gone, and comes back by itself when it runs again', async () => {
    const data = mkdtempSync(join(tmpdir(), 'dv-page-restart-'));
    const forwarder = await startForwarder();
    let host = await startHost({ data });
    try {
      await forwarder.to(host.url);
      const { page, context } = await openApp(browser, forwarder.url, {});
      await seen(page, '[data-testid=status-line]', T.vi.idle);
      await seen(page, '[data-testid=route-badge]', T.vi.rdpSafe);

      // Killed: nothing is clicked, and the page says so within moments.
      await host.kill();
      await forwarder.down();
      const gone = Date.now();
      await page.waitForSelector('[data-testid=offline]', { timeout: 5000 });
      const after = Date.now() - gone;
      assert.ok(after < 5000, `${after} ms`);
      assert.match(await page.textContent('[data-testid=offline]'), new RegExp(T.vi.offline));
      assert.equal(await page.textContent('[data-testid=status-line]'), T.vi.offline);
      assert.equal(await page.textContent('[data-testid=route-badge]'), T.vi.rdpUnknown);
      assert.equal(await page.textContent('[data-testid=live]'), T.vi.offline);
      for (const sel of ['[data-testid=power]', '[data-testid=theme-button]', '[data-testid=update-button]', '[data-testid=browser-edge] [role=switch]']) {
        assert.equal(await page.isDisabled(sel), true, sel);
      }
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);
      await shot(page, 'program-gone-light-vi');
      // It stays so, quietly.
      await page.waitForTimeout(3000);
      assert.equal(await page.locator('[data-testid=offline]').count(), 1);
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);

      // Started again at the same address, with a new session token.
      host = await startHost({ data });
      await forwarder.to(host.url);
      await page.waitForSelector('[data-testid=offline]', { state: 'detached', timeout: PATIENCE });
      await seen(page, '[data-testid=status-line]', T.vi.idle);
      assert.equal(await page.isDisabled('[data-testid=power]'), false);
      // The page talks to the new program: a change is saved there.
      await page.click('[data-testid=theme-button]');
      await settled(async () => (await host.snapshot()).settings.theme === 'dark', 'theme saved by the new program');
      await page.click('[data-testid=power]');
      await seen(page, '[data-testid=status-line]', T.vi.active);
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);
      await context.close();
    } finally {
      await host.stop();
      await forwarder.down();
      rmSync(data, { recursive: true, force: true });
    }
  });
});
