// The real program's web UI against a hostile page in chromium: a page of
// another origin (another loopback port, or a rebinding host name) can
// neither read the interface nor drive it.
//
// The program reaches for public addresses at start (diagnostics), so the
// whole test runs in a network namespace of its own that holds only a
// loopback interface: the outer test re-runs this file inside one.
// DOVRELINTH_EXE names the executable (scripts/test.sh sets it).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium, noChromium } from './chromium.mjs';

const EXE = process.env.DOVRELINTH_EXE;
const inside = process.env.DV_PRIVATE_NETNS === '1';
const skip = !EXE
  ? 'DOVRELINTH_EXE is not set'
  : !existsSync(EXE)
    ? `no program at ${EXE}`
    : noChromium
      ? noChromium
      : process.getuid?.() !== 0
        ? 'a private network namespace needs root'
        : false;

describe('web UI against another origin', { skip }, () => {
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
      // Every test inside ran (none skipped) and passed.
      assert.match(r.stdout, /^# pass [1-9]/m, report);
      assert.match(r.stdout, /^# fail 0$/m, report);
      assert.match(r.stdout, /^# skipped 0$/m, report);
    });
    return;
  }

  let sandbox, program, base, hostile, browser, exited;
  const output = { out: '', err: '' };

  before(async () => {
    sandbox = mkdtempSync(join(tmpdir(), 'dv-cross-origin-'));
    const bin = join(sandbox, 'bin');
    for (const d of ['home', 'appdata', 'run', 'bin']) mkdirSync(join(sandbox, d), { recursive: true, mode: 0o700 });
    // Stand-ins for anything the program could open: nothing real opens.
    for (const name of ['microsoft-edge', 'microsoft-edge-stable', 'google-chrome', 'google-chrome-stable', 'chromium', 'xdg-open', 'zenity']) {
      writeFileSync(join(bin, name), `#!/bin/sh\necho "${name} $*" >> '${join(sandbox, 'opened.log')}'\nexit 0\n`);
      chmodSync(join(bin, name), 0o755);
    }
    const env = { ...process.env };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'SSL_CERT_FILE', 'SSL_CERT_DIR']) delete env[k];
    Object.assign(env, {
      HOME: join(sandbox, 'home'),
      LOCALAPPDATA: join(sandbox, 'appdata'),
      XDG_RUNTIME_DIR: join(sandbox, 'run'),
      PATH: `${bin}:${process.env.PATH}`,
      DOVRELINTH_UPDATE_URL: 'https://127.0.0.1:9/dovrelinth-latest.json',
    });
    program = spawn(EXE, ['--no-window'], { env, cwd: join(sandbox, 'home'), stdio: ['ignore', 'pipe', 'pipe'] });
    exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
    program.stderr.on('data', (d) => (output.err += d));
    base = await new Promise((resolve, reject) => {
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

    // The hostile site: another port on the same loopback address.
    hostile = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><html><head><title>elsewhere</title></head><body></body></html>');
    });
    await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));

    // A name that resolves to loopback, as a rebinding attack would make it.
    browser = await launchChromium(['--host-resolver-rules=MAP rebind.test 127.0.0.1']);
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (hostile ? hostile.close(resolve) : resolve()));
    if (program && program.exitCode === null && program.signalCode === null) {
      program.kill('SIGKILL');
      await exited;
    }
    if (sandbox) rmSync(sandbox, { recursive: true, force: true });
  });

  const snapshot = async () => (await fetch(`${base}api/snapshot`)).json();

  it('answers no cross-origin request with CORS headers and refuses preflights', async () => {
    const origin = `http://127.0.0.1:${hostile.address().port}`;
    for (const [method, path] of [['GET', ''], ['GET', 'api/snapshot'], ['GET', 'api/logs'], ['POST', 'api/enable'], ['OPTIONS', 'api/enable'], ['OPTIONS', 'api/snapshot']]) {
      const headers = { Origin: origin };
      if (method === 'OPTIONS') Object.assign(headers, { 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'x-dovrelinth-token' });
      const r = await fetch(base + path, { method, headers });
      await r.arrayBuffer();
      const cors = [...r.headers.keys()].filter((k) => k.startsWith('access-control-'));
      assert.deepEqual(cors, [], `${method} /${path}`);
      if (method === 'OPTIONS') assert.equal(r.status, 405, `${method} /${path}`);
    }
  });

  it('keeps a page of another port from reading or driving the interface', async () => {
    const before = await snapshot();
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${hostile.address().port}/`);
    const results = await page.evaluate(async (ui) => {
      const attempt = async (fn) => {
        try {
          return { ok: true, value: await fn() };
        } catch (e) {
          return { ok: false, error: String(e) };
        }
      };
      const out = {};
      out.readSnapshot = await attempt(async () => (await fetch(ui + 'api/snapshot')).text());
      out.readPage = await attempt(async () => (await fetch(ui)).text());
      out.readLogs = await attempt(async () => (await fetch(ui + 'api/logs')).text());
      out.tokenPost = await attempt(async () => (await fetch(ui + 'api/shutdown', { method: 'POST', headers: { 'X-Dovrelinth-Token': '0'.repeat(32) } })).status);
      out.jsonPost = await attempt(async () => (await fetch(ui + 'api/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"theme":"dark"}' })).status);
      // Simple requests are sent, but carry no token; their answers stay opaque.
      out.blindSettings = await attempt(async () => (await fetch(ui + 'api/settings', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"theme":"dark","language":"en"}' })).type);
      out.blindShutdown = await attempt(async () => (await fetch(ui + 'api/shutdown', { method: 'POST', mode: 'no-cors', body: '{}' })).type);
      out.frame = await new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.onload = () => {
          try {
            resolve({ ok: true, value: f.contentDocument === null ? 'no document' : f.contentDocument.documentElement.outerHTML });
          } catch (e) {
            resolve({ ok: false, error: String(e) });
          }
        };
        f.src = ui;
        document.body.appendChild(f);
      });
      out.events = await new Promise((resolve) => {
        const es = new EventSource(ui + 'api/events');
        const messages = [];
        es.onmessage = (m) => messages.push(m.data);
        es.onerror = () => {
          es.close();
          resolve({ ok: false, error: 'error', messages });
        };
        setTimeout(() => {
          es.close();
          resolve({ ok: true, messages });
        }, 10_000);
      });
      return out;
    }, base);
    await context.close();

    for (const key of ['readSnapshot', 'readPage', 'readLogs', 'tokenPost', 'jsonPost']) {
      assert.equal(results[key].ok, false, `${key}: ${JSON.stringify(results[key])}`);
    }
    assert.equal(results.blindSettings.value, 'opaque');
    assert.equal(results.blindShutdown.value, 'opaque');
    assert.equal(results.frame.value === undefined || !results.frame.value.includes('dovrelinth-token'), true, JSON.stringify(results.frame));
    assert.deepEqual(results.events.messages, []);
    assert.equal(results.events.ok, false);

    // Nothing changed and the program still runs.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(program.exitCode, null);
    const afterwards = await snapshot();
    assert.deepEqual(afterwards.settings, before.settings);
  });

  it('refuses a rebinding host name on the interface port', async () => {
    const port = new URL(base).port;
    const context = await browser.newContext();
    const page = await context.newPage();
    const res = await page.goto(`http://rebind.test:${port}/`);
    assert.equal(res.status(), 403);
    assert.doesNotMatch(await page.content(), /dovrelinth-token/);
    // Same origin as far as the browser knows, so the answers are readable.
    const answers = await page.evaluate(async () => {
      const get = await fetch('/api/snapshot');
      const post = await fetch('/api/shutdown', { method: 'POST', headers: { 'X-Dovrelinth-Token': '0'.repeat(32) } });
      const events = await fetch('/api/events');
      return [get.status, await get.text(), post.status, await post.text(), events.status];
    });
    await context.close();
    assert.deepEqual(answers, [405, 'Method Not Allowed\n', 403, 'Forbidden\n', 403]);
    assert.equal(program.exitCode, null);
  });

  it('still obeys its own page: the token from the page shuts it down', async () => {
    const page = await (await fetch(base)).text();
    const token = page.match(/<meta name="dovrelinth-token" content="([0-9a-f]{32})" \/>/)?.[1];
    assert.ok(token, 'token tag');
    const r = await fetch(`${base}api/shutdown`, { method: 'POST', headers: { 'X-Dovrelinth-Token': token } });
    assert.equal(await r.text(), '{"ok":true}\n');
    assert.equal(await exited, 0);
  });
});
