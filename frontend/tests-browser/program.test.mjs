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
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium, noChromium, openApp } from './chromium.mjs';
import { dist, shot, shots, startForwarder } from './host.mjs';

const EXE = process.env.DOVRELINTH_EXE;
const inside = process.env.DV_PRIVATE_NETNS === '1';
const skip = !EXE
  ? 'DOVRELINTH_EXE is not set'
  : !existsSync(EXE)
    ? `no program at ${EXE}`
    : noChromium
      ? noChromium
      : !existsSync(join(dist, 'index.html'))
        ? 'page not built (npm run build)'
        : process.getuid?.() !== 0
          ? 'a private network namespace needs root'
          : false;

const OFFLINE = 'Orvantix Dovrelinth không chạy';
const IDLE = 'Sẵn sàng bật 1.1.1.1 cho trình duyệt';

describe('the page over the real program', { skip }, () => {
  if (!inside) {
    it('runs inside a private network namespace', () => {
      // A test runner's own child would report to this one instead.
      const inner = { ...process.env, DV_PRIVATE_NETNS: '1' };
      delete inner.NODE_TEST_CONTEXT;
      const r = spawnSync(
        'unshare',
        ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" --test "$1"', process.execPath, fileURLToPath(import.meta.url)],
        { env: inner, encoding: 'utf8', timeout: 240_000 },
      );
      const report = `${r.error ?? ''}\n${r.stdout}\n${r.stderr}`;
      assert.equal(r.status, 0, report);
      assert.match(r.stdout, /^# pass [1-9]/m, report);
      assert.match(r.stdout, /^# fail 0$/m, report);
      assert.match(r.stdout, /^# skipped 0$/m, report);
    });
    return;
  }

  let sandbox, env, browser;
  const runs = [];

  // Starts the program; resolves with its address and a way to kill it.
  async function startProgram() {
    const output = { out: '', err: '' };
    const program = spawn(EXE, ['--no-window'], { env, cwd: join(sandbox, 'home'), stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
    const run = { program, exited };
    runs.push(run);
    program.stderr.on('data', (d) => (output.err += d));
    run.url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no address printed:\n${output.out}\n${output.err}`)), 60_000);
      program.stdout.on('data', (d) => {
        output.out += d;
        const m = output.out.match(/^(http:\/\/127\.0\.0\.1:\d+\/)$/m);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      program.on('exit', () => reject(new Error(`the program ended:\n${output.out}\n${output.err}`)));
    });
    run.kill = async () => {
      program.kill('SIGKILL');
      return exited;
    };
    return run;
  }

  before(async () => {
    mkdirSync(shots, { recursive: true });
    sandbox = mkdtempSync(join(tmpdir(), 'dv-program-page-'));
    const bin = join(sandbox, 'bin');
    for (const d of ['home', 'appdata', 'run', 'bin']) mkdirSync(join(sandbox, d), { recursive: true, mode: 0o700 });
    // Stand-ins for anything the program could open: nothing real opens.
    for (const name of ['microsoft-edge', 'microsoft-edge-stable', 'google-chrome', 'google-chrome-stable', 'chromium', 'xdg-open', 'zenity']) {
      writeFileSync(join(bin, name), `#!/bin/sh\nexit 0\n`);
      chmodSync(join(bin, name), 0o755);
    }
    env = { ...process.env };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'SSL_CERT_FILE', 'SSL_CERT_DIR']) delete env[k];
    Object.assign(env, {
      HOME: join(sandbox, 'home'),
      LOCALAPPDATA: join(sandbox, 'appdata'),
      XDG_RUNTIME_DIR: join(sandbox, 'run'),
      PATH: `${bin}:${process.env.PATH}`,
      DOVRELINTH_UPDATE_URL: 'https://127.0.0.1:9/dovrelinth-latest.json',
    });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    for (const r of runs) {
      if (r.program.exitCode === null && r.program.signalCode === null) {
        r.program.kill('SIGKILL');
        await r.exited;
      }
    }
    if (sandbox) rmSync(sandbox, { recursive: true, force: true });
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
