// The real program under the page it serves, in chromium: the page tells
// a failed direct probe from one still running, and notices when the
// program is killed and when it runs again.
//
// The program reaches for public addresses at start (diagnostics), so the
// whole test runs in a network namespace of its own that holds only a
// loopback interface: the outer test re-runs this file inside one. There
// the direct probe fails for want of a network, as it does on a machine
// that is offline. DOVRELINTH_EXE names the executable (scripts/test.sh
// sets it); it must embed the page built in dist/.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium, openApp } from './chromium.mjs';
import { dist, shot, shots, startForwarder } from './host.mjs';
import { inside, makeSandbox, programSkip, rerunInPrivateNetns, startProgram as start } from './program.mjs';

const skip = programSkip({ needsPage: true });

const OFFLINE = 'Orvantix Dovrelinth không chạy';
const IDLE = 'Sẵn sàng bật 1.1.1.1 cho trình duyệt';

describe('the page over the real program', { skip }, () => {
  if (!inside) {
    it('runs inside a private network namespace', () => rerunInPrivateNetns(import.meta.url));
    return;
  }

  let sandbox, browser;
  const runs = [];

  // Starts the program; resolves with its address and a way to kill it.
  async function startProgram() {
    const run = await start(sandbox);
    runs.push(run);
    return run;
  }

  before(async () => {
    mkdirSync(shots, { recursive: true });
    sandbox = makeSandbox('dv-program-page-');
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    for (const r of runs) await r.kill();
    if (sandbox) rmSync(sandbox.dir, { recursive: true, force: true });
  });

  it('serves the page built here', async () => {
    const run = await startProgram();
    try {
      const served = await (await fetch(run.url)).text();
      const script = (html) => html.match(/\/assets\/index-[\w-]+\.js/)?.[0];
      assert.equal(
        script(served),
        script(readFileSync(join(dist, 'index.html'), 'utf8')),
        'the program embeds another build of the page: build it again after `npm run build`',
      );
    } finally {
      await run.kill();
    }
  });

  it('says the direct probe failed, notices the program killed, and comes back when it runs again', async () => {
    const forwarder = await startForwarder();
    let run = await startProgram();
    try {
      await forwarder.to(run.url);
      const { page, context } = await openApp(browser, forwarder.url, {});
      await page.waitForFunction(
        (idle) => document.querySelector('[data-testid=status-line]')?.textContent === idle,
        IDLE,
        { timeout: 30_000 },
      );
      // No network here: the start-up diagnostics fail, and the tile says so.
      await page.waitForFunction(
        () => document.querySelector('[data-testid=direct-tile] .tile-value')?.textContent === 'Không đo được',
        null,
        { timeout: 30_000 },
      );
      assert.notEqual(await page.getAttribute('[data-testid=direct-tile] .tile-value', 'title'), '');
      await shot(page, 'program-direct-failed-light-vi');

      await run.kill();
      await forwarder.down();
      await page.waitForSelector('[data-testid=offline]', { timeout: 5000 });
      assert.equal(await page.textContent('[data-testid=status-line]'), OFFLINE);
      assert.equal(await page.isDisabled('[data-testid=power]'), true);
      assert.equal(await page.textContent('[data-testid=live]'), OFFLINE);
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);
      await shot(page, 'program-killed-light-vi');

      run = await startProgram();
      await forwarder.to(run.url);
      await page.waitForSelector('[data-testid=offline]', { state: 'detached', timeout: 30_000 });
      assert.equal(await page.textContent('[data-testid=status-line]'), IDLE);
      // The new program takes the page's changes (its new token is in use).
      await page.click('[data-testid=theme-button]');
      const theme = async () => (await (await fetch(run.url + 'api/snapshot')).json()).settings.theme;
      for (let i = 0; i < 100 && (await theme()) !== 'dark'; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(await theme(), 'dark');
      assert.equal(await page.locator('[data-testid=error-strip]').count(), 0);
      await shot(page, 'program-back-dark-vi');
      await context.close();
    } finally {
      await run.kill();
      await forwarder.down();
    }
  });
});
