// What the browser tests that run the real program share: when they can
// run, the re-run inside a network namespace of their own, the program's
// sandbox and its start.
//
// The program reaches for public addresses at start (diagnostics), so such a
// test runs in a network namespace that holds only a loopback interface: the
// outer run re-runs the test file inside one. DOVRELINTH_EXE names the
// executable (scripts/test.sh sets it).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { noChromium } from './chromium.mjs';
import { dist } from './host.mjs';

export const EXE = process.env.DOVRELINTH_EXE;
// True in the re-run inside the private network namespace.
export const inside = process.env.DV_PRIVATE_NETNS === '1';

// Why the test cannot run here, or false. needsPage: the program must embed
// the page built in dist/.
export function programSkip({ needsPage = false } = {}) {
  if (!EXE) return 'DOVRELINTH_EXE is not set';
  if (!existsSync(EXE)) return `no program at ${EXE}`;
  if (noChromium) return noChromium;
  if (needsPage && !existsSync(join(dist, 'index.html'))) return 'page not built (npm run build)';
  if (process.getuid?.() !== 0) return 'a private network namespace needs root';
  return false;
}

// Runs the test file at fileURL again inside a new network namespace with
// only loopback up, and asserts that every test there ran (none skipped) and
// passed.
export function rerunInPrivateNetns(fileURL) {
  // A test runner's own child would report to this one instead.
  const inner = { ...process.env, DV_PRIVATE_NETNS: '1' };
  delete inner.NODE_TEST_CONTEXT;
  const r = spawnSync(
    'unshare',
    ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" --test "$1"', process.execPath, fileURLToPath(fileURL)],
    { env: inner, encoding: 'utf8', timeout: 240_000 },
  );
  const report = `${r.error ?? ''}\n${r.stdout}\n${r.stderr}`;
  assert.equal(r.status, 0, report);
  assert.match(r.stdout, /^# pass [1-9]/m, report);
  assert.match(r.stdout, /^# fail 0$/m, report);
  assert.match(r.stdout, /^# skipped 0$/m, report);
}

// A fresh sandbox folder (home, appdata, run, bin) and the program's
// environment in it: the sandbox's HOME, LOCALAPPDATA and XDG_RUNTIME_DIR, no
// display, no proxy variables, no certificate overrides, an update address
// where nothing answers, and on PATH stand-ins for anything the program could
// open, which append "<name> <args>" to opened.log so that nothing real opens.
export function makeSandbox(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const bin = join(dir, 'bin');
  for (const d of ['home', 'appdata', 'run', 'bin']) mkdirSync(join(dir, d), { recursive: true, mode: 0o700 });
  for (const name of ['microsoft-edge', 'microsoft-edge-stable', 'google-chrome', 'google-chrome-stable', 'chromium', 'xdg-open', 'zenity']) {
    writeFileSync(join(bin, name), `#!/bin/sh\necho "${name} $*" >> '${join(dir, 'opened.log')}'\nexit 0\n`);
    chmodSync(join(bin, name), 0o755);
  }
  const env = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'SSL_CERT_FILE', 'SSL_CERT_DIR']) delete env[k];
  Object.assign(env, {
    HOME: join(dir, 'home'),
    LOCALAPPDATA: join(dir, 'appdata'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    PATH: `${bin}:${process.env.PATH}`,
    DOVRELINTH_UPDATE_URL: 'https://127.0.0.1:9/dovrelinth-latest.json',
  });
  return { dir, env };
}

// Starts the program without a window in a sandbox of makeSandbox. Resolves
// once it printed its web UI address: { program, exited (resolves with the
// exit code or "signal X"), url, output: { out, err }, kill() }.
export async function startProgram({ dir, env }) {
  const output = { out: '', err: '' };
  const program = spawn(EXE, ['--no-window'], { env, cwd: join(dir, 'home'), stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
  program.stderr.on('data', (d) => (output.err += d));
  const run = { program, exited, output };
  run.kill = async () => {
    if (program.exitCode === null && program.signalCode === null) program.kill('SIGKILL');
    return exited;
  };
  try {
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
  } catch (e) {
    await run.kill();
    throw e;
  }
  return run;
}
