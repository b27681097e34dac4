// The real program's web UI against a hostile page in chromium: a page of
// another origin (another loopback port, or a rebinding host name) can
// neither read the interface nor drive it.
//
// The program reaches for public addresses at start (diagnostics), so the
// whole test runs in a network namespace of its own that holds only a
// loopback interface: the outer test re-runs this file inside one.
// DOVRELINTH_EXE names the executable (scripts/test.sh sets it).
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { inside, makeSandbox, programSkip, rerunInPrivateNetns, startProgram } from './program.mjs';

const skip = programSkip();

describe('web UI against another origin', { skip }, () => {
  if (!inside) {
    it('runs inside a private network namespace', () => rerunInPrivateNetns(import.meta.url));
    return;
  }

  let sandbox, run, program, base, hostile, browser;

  before(async () => {
    sandbox = makeSandbox('dv-cross-origin-');
    run = await startProgram(sandbox);
    ({ program, url: base } = run);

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
    await run?.kill();
    if (sandbox) rmSync(sandbox.dir, { recursive: true, force: true });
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
    assert.equal(await run.exited, 0);
  });
});
