// What the browser tests against the program's web UI server share: the
// test web host (tests/webui_host) as a child process, the page opened in
// chromium with a count of its calls in flight, and waits on what it shows.
//
// DOVRELINTH_WEBUI_HOST names the host executable; scripts/test.sh sets it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { noChromium, openApp } from './chromium.mjs';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..');
export const dist = join(root, 'dist');
export const shots = resolve(process.env.DOVRELINTH_SCREENSHOTS || join(root, '..', 'build', 'screenshots'));
export const HOST = process.env.DOVRELINTH_WEBUI_HOST;
export const skip = !HOST
  ? 'DOVRELINTH_WEBUI_HOST is not set (scripts/test.sh sets it to the built tests/webui_host/webui_host)'
  : !existsSync(HOST)
    ? `no web host executable at ${HOST} (build the webui_host target)`
    : noChromium
      ? noChromium
      : !existsSync(join(dist, 'index.html'))
        ? 'page not built (npm run build)'
        : false;

export const PATIENCE = 20_000;

// The host process: its base URL, and a command line on its standard input
// answered by one JSON line.
export async function startHost({ data: keep } = {}) {
  // The state folder is the test's, so that it goes even if the host dies.
  // A host started again over the same folder (keep) finds its settings.
  const data = keep ?? mkdtempSync(join(tmpdir(), 'dv-page-test-'));
  const child = spawn(HOST, ['--dist', dist, '--data', data], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  const rl = createInterface({ input: child.stdout });
  rl.on('line', (l) => (waiting.length ? waiting.shift()(l) : lines.push(l)));
  let stopping = false;
  const exited = new Promise((r) =>
    child.once('exit', (code, signal) => {
      if (!stopping) console.error(`web host ended early: code ${code}, signal ${signal}`);
      r({ code, signal });
    }),
  );
  const next = () =>
    Promise.race([
      new Promise((r) => (lines.length ? r(lines.shift()) : waiting.push(r))),
      exited.then((e) => Promise.reject(new Error(`web host ended: ${JSON.stringify(e)}`))),
      new Promise((_, rej) => setTimeout(() => rej(new Error('web host did not answer')), PATIENCE).unref()),
    ]);
  const url = await next();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  return {
    url,
    async cmd(line) {
      child.stdin.write(line + '\n');
      const answer = JSON.parse(await next());
      assert.equal(answer.ok, true, `${line}: ${answer.error}`);
      return answer;
    },
    async snapshot() {
      const res = await fetch(url + "api/snapshot").catch((e) => assert.fail(`snapshot: ${e.cause ?? e}`));
      assert.equal(res.status, 200);
      return res.json();
    },
    // Closing standard input ends the host as the tray's quit does.
    async stop() {
      stopping = true;
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), PATIENCE);
      const end = await exited;
      clearTimeout(timer);
      if (!keep) rmSync(data, { recursive: true, force: true });
      return end;
    },
    data,
    // The program dies at once, as a crash or a killed process does.
    async kill() {
      stopping = true;
      child.kill('SIGKILL');
      return exited;
    },
  };
}

export function open(browser, host, { width = 436, height = 690, scale = 1, query } = {}) {
  // Counts the page's calls not yet handled and notes the host's marks, for
  // settle() below.
  const prepare = (context) => context.addInitScript(() => {
    window.__inflight = 0;
    window.__marks = [];
    const fetch0 = window.fetch.bind(window);
    const done = () => setTimeout(() => window.__inflight--, 0);
    window.fetch = (...args) => {
      window.__inflight++;
      return fetch0(...args).then(
        (res) => {
          const text0 = res.text.bind(res);
          res.text = () => text0().finally(done);
          return res;
        },
        (e) => {
          done();
          throw e;
        },
      );
    };
    const EventSource0 = window.EventSource;
    window.EventSource = class extends EventSource0 {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (e) => {
          const m = JSON.parse(e.data);
          if (m.name === 'host:mark') window.__marks.push(m.payload);
        });
      }
    };
  });
  return openApp(browser, host.url, { width, height, scale, query, prepare });
}

// Waits until the element's text (or attribute) is exactly the value.
export async function seen(page, selector, want, attr) {
  const loc = page.locator(selector).first();
  const end = Date.now() + PATIENCE;
  let got;
  for (;;) {
    // The element may go between the count and the read: the read then
    // finds nothing at once instead of waiting for it to come back.
    const read = { timeout: 200 };
    got = (await loc.count())
      ? await (attr ? loc.getAttribute(attr, read) : loc.textContent(read)).catch(() => undefined)
      : undefined;
    if (typeof want === 'function' ? want(got) : got === want) return got;
    if (Date.now() > end) assert.fail(`${selector}${attr ? ' @' + attr : ''}: got ${JSON.stringify(got)}, want ${want}`);
    await page.waitForTimeout(50);
  }
}

// Waits until a computed style property is exactly the value (colours
// change over a short transition).
export async function seenStyle(page, selector, prop, want) {
  const end = Date.now() + PATIENCE;
  let got;
  for (;;) {
    got = await page.$eval(selector, (e, p) => getComputedStyle(e)[p], prop);
    if (got === want) return;
    if (Date.now() > end) assert.fail(`${selector} ${prop}: got ${got}, want ${want}`);
    await page.waitForTimeout(50);
  }
}

// Returns once the page has handled every answer it asked for and every
// event sent so far, and has run its effects: the editor is then refilled
// and will not be again until something new happens.
let markCount = 0;
export async function settle(page, host) {
  await page.waitForFunction(() => window.__inflight === 0, null, { timeout: PATIENCE });
  const id = String(++markCount);
  await host.cmd(`mark ${id}`);
  await page.waitForFunction((m) => window.__marks.includes(m), id, { timeout: PATIENCE });
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => requestAnimationFrame(() => setTimeout(r, 0)), 0))),
  );
}

export async function settled(cond, what) {
  const end = Date.now() + PATIENCE;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) assert.fail(`${what} not reached in time`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}


// A fixed loopback address in front of a program whose own port changes at
// every start: the page keeps its address across a restart, as a window of a
// program started again at the same address would. While no program runs
// the address refuses connections, as a dead program's port does.
export async function startForwarder() {
  let target = null;
  let server = null;
  let port = 0;
  const sockets = new Set();
  const listen = () =>
    new Promise((resolveListen, reject) => {
      server = createServer((client) => {
        const upstream = connect(Number(target.port), '127.0.0.1');
        const end = () => {
          client.destroy();
          upstream.destroy();
          sockets.delete(client);
          sockets.delete(upstream);
        };
        for (const s of [client, upstream]) {
          sockets.add(s);
          s.on('error', end);
          s.on('close', end);
        }
        client.pipe(upstream);
        upstream.pipe(client);
      });
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        port = server.address().port;
        resolveListen();
      });
    });
  return {
    get url() {
      return `http://127.0.0.1:${port}/`;
    },
    // Forwards to the program at url from now on.
    async to(url) {
      target = new URL(url);
      if (!server) await listen();
    },
    // Nobody listens any more.
    async down() {
      const s = server;
      server = null;
      for (const c of sockets) c.destroy();
      sockets.clear();
      if (s) await new Promise((r) => s.close(r));
    },
  };
}
