// The snapshot a fresh back-end would send (idle, light, Vietnamese, Edge
// chosen, both browsers installed), shared by the Vitest helpers and the
// stand-in server. A fresh copy at each call: callers change it freely.
export function baseSnapshot() {
  return {
    version: '1.3.0',
    elevated: false,
    busy: false,
    active: false,
    settings: {
      proxy_port: 40000,
      enable_edge: true,
      enable_chrome: false,
      cleanup_on_exit: true,
      theme: 'light',
      language: 'vi',
      routing_mode: 'all',
      domains: [],
      rules: [],
      default_action: 'direct',
      active: false,
      applied_port: 0,
    },
    warp_install: { installed: true, cli_path: 'built-in', version: '1.3.0', service_running: true },
    warp_status: { connected: false, state: 'Disconnected', mode: 'WarpProxy', proxy_port: 40000, registered: false },
    edge: { kind: 'edge', installed: true, exe_path: 'C:\\Program Files\\Microsoft\\Edge\\msedge.exe', active: false },
    chrome: { kind: 'chrome', installed: true, exe_path: 'C:\\Program Files\\Google\\Chrome\\chrome.exe', active: false },
    guard: { safe: true, reason: '' },
    diagnostics: {
      checked_at: '10:00:00',
      direct: { ok: true, ip: '198.51.100.7', warp: 'off', colo: 'HAN', loc: 'VN', latency_ms: 31 },
      proxy: { ok: false, ip: '', warp: '', colo: '', loc: '', latency_ms: 0 },
      port_open: false,
    },
    update: {
      current_version: '1.3.0',
      available: false,
      checking: false,
      updating: false,
      progress: 0,
      manifest_url: 'https://updates.invalid/manifest.json',
    },
    logs: [],
    home_url: 'https://orvantix.example/',
  };
}
