// A stand-in for the program's loopback web UI server, for browser tests and
// screenshots of the built page: the same routes, token rule, answers and
// event stream, over an in-memory back-end whose state a test can set.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { baseSnapshot } from './snapshot-fixture.mjs';

export { baseSnapshot };

const TYPES = {
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.html': 'text/html; charset=utf-8',
};

function hms() {
  return new Date().toTimeString().slice(0, 8);
}

export async function startMockServer({ distDir, token = randomBytes(16).toString('hex'), withToken = true } = {}) {
  let snap = baseSnapshot();
  const subscribers = new Set();
  const calls = [];

  const emit = (name, payload) => {
    const frame = `data: ${JSON.stringify({ name, payload })}\n\n`;
    for (const res of subscribers) res.write(frame);
  };
  const log = (level, module, message) => {
    const e = { time: hms(), level, module, message };
    snap.logs = [...snap.logs, e].slice(-200);
    emit('log:entry', e);
  };
  const changed = () => emit('state:updated', snap);

  const ops = {
    '/api/enable': () => {
      log('info', 'app', 'Đang bật định tuyến trình duyệt');
      snap.active = true;
      snap.settings.active = true;
      snap.settings.applied_port = snap.settings.proxy_port;
      snap.warp_status = { ...snap.warp_status, connected: true, state: 'Connected', registered: true };
      const mode = snap.settings.routing_mode === 'all' ? 'all_pac' : 'pac_script';
      for (const k of ['edge', 'chrome']) {
        const on = k === 'edge' ? snap.settings.enable_edge : snap.settings.enable_chrome;
        snap[k] = { ...snap[k], active: on && snap[k].installed, scope: on ? 'WinINet' : undefined, mode: on ? mode : undefined };
      }
      snap.diagnostics.proxy = { ok: true, ip: '104.28.212.7', warp: 'on', colo: 'SIN', loc: 'VN', latency_ms: 74 };
      snap.diagnostics.port_open = true;
      log('ok', 'warp', 'Đã kết nối WARP qua 162.159.192.1:2408');
      changed();
      return snap;
    },
    '/api/disable': () => {
      snap.active = false;
      snap.settings.active = false;
      snap.settings.applied_port = 0;
      snap.warp_status = { ...snap.warp_status, connected: false, state: 'Disconnected' };
      for (const k of ['edge', 'chrome']) snap[k] = { ...snap[k], active: false, scope: undefined, mode: undefined };
      snap.diagnostics.proxy = { ok: false, ip: '', warp: '', colo: '', loc: '', latency_ms: 0 };
      log('ok', 'app', 'Đã tắt và khôi phục mạng gốc');
      changed();
      return snap;
    },
    '/api/install': () => snap,
    '/api/reset': () => {
      log('ok', 'recovery', 'Đã gỡ cấu hình proxy');
      changed();
      return snap;
    },
    '/api/diagnostics': () => {
      snap.diagnostics.checked_at = hms();
      log('info', 'diag', 'Đã kiểm tra kết nối');
      changed();
      return snap;
    },
    '/api/settings': (input) => {
      const s = snap.settings;
      Object.assign(s, {
        enable_edge: !!input.enable_edge,
        enable_chrome: !!input.enable_chrome,
        cleanup_on_exit: !!input.cleanup_on_exit,
        proxy_port: input.proxy_port >= 1025 && input.proxy_port <= 65535 ? input.proxy_port : 40000,
      });
      for (const k of ['theme', 'language', 'routing_mode', 'default_action']) if (input[k]) s[k] = input[k];
      if (Array.isArray(input.domains)) s.domains = input.domains;
      if (Array.isArray(input.rules)) s.rules = input.rules;
      log('ok', 'config', 'Đã lưu cấu hình');
      changed();
      return snap;
    },
    '/api/update/check': () => {
      snap.update = { ...snap.update, checked_at: hms(), message: snap.update.available ? snap.update.message : 'Bạn đang dùng phiên bản mới nhất' };
      changed();
      return snap;
    },
    '/api/update/apply': () => snap,
    '/api/open-browser': () => ({ ok: true }),
    '/api/open-orvantix': () => ({ ok: true }),
    '/api/update/open-page': () => ({ ok: true }),
    '/api/shutdown': () => ({ ok: true }),
  };

  const indexRaw = await readFile(join(distDir, 'index.html'), 'utf8');
  const tag = `<meta name="dovrelinth-token" content="${token}" />`;
  const index = withToken ? indexRaw.replace('</head>', `  ${tag}\n  </head>`) : indexRaw;

  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body) + '\n');
  };
  const text = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(body + '\n');
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let data = '';
      req.on('data', (c) => (data += c));
      req.on('end', () => resolve(data));
    });

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    const host = (req.headers.host ?? '').replace(/:\d+$/, '').replace(/^\[|\]$/g, '').toLowerCase();
    const loopback = host === '127.0.0.1' || host === 'localhost';

    if (path === '/__mock/snapshot' && req.method === 'POST') {
      snap = JSON.parse(await readBody(req));
      changed();
      return json(res, 200, { ok: true });
    }
    if (path === '/__mock/emit' && req.method === 'POST') {
      const { name, payload } = JSON.parse(await readBody(req));
      emit(name, payload);
      return json(res, 200, { ok: true });
    }
    if (path === '/__mock/calls') return json(res, 200, calls);

    if (ops[path]) {
      if (!loopback) return text(res, 403, 'Forbidden');
      if (req.method !== 'POST') return text(res, 405, 'Method Not Allowed');
      if (req.headers['x-dovrelinth-token'] !== token) return json(res, 400, { error: 'token phiên làm việc không hợp lệ' });
      const raw = await readBody(req);
      const body = raw ? JSON.parse(raw) : {};
      calls.push({ path, body });
      return json(res, 200, ops[path](body));
    }
    if (path === '/api/snapshot' || path === '/api/logs') {
      if (!loopback || req.method !== 'GET') return text(res, 405, 'Method Not Allowed');
      if (path === '/api/snapshot') return json(res, 200, snap);
      const t = snap.logs.map((e) => `[${e.time}] [${e.level.toUpperCase()}] [${e.module}] ${e.message}\n`).join('');
      return json(res, 200, { text: t });
    }
    if (path === '/api/events') {
      if (!loopback) return text(res, 403, 'Forbidden');
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.write(': connected\n\n');
      subscribers.add(res);
      req.on('close', () => subscribers.delete(res));
      return;
    }
    if (!loopback) return text(res, 403, 'Forbidden');
    if (path === '/' || path === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      return res.end(index);
    }
    const file = normalize(join(distDir, path));
    if (!file.startsWith(normalize(distDir))) return text(res, 404, '404 page not found');
    try {
      const data = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(data);
    } catch {
      text(res, 404, '404 page not found');
    }
  });

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    token,
    calls,
    setSnapshot(s) {
      snap = s;
      changed();
    },
    snapshot: () => snap,
    emit,
    log,
    async close() {
      for (const res of subscribers) res.end();
      subscribers.clear();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

// `node tools/mock-server.mjs` serves the built page on a free loopback port
// until interrupted, for working on the page without the program.
if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const distDir = new URL('../dist', import.meta.url).pathname;
  const srv = await startMockServer({ distDir });
  console.log(`${srv.url}?app=1`);
  const stop = async () => {
    await srv.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
