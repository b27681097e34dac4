// Shapes of what the back-end sends: the snapshot, its records and the
// three event payloads. Keys are the wire names.

export type Level = 'info' | 'ok' | 'warn' | 'error';

export interface LogEntry {
  time: string;
  level: Level | string;
  module: string;
  message: string;
}

export interface RoutingRule {
  id: string;
  pattern: string;
  action: 'warp' | 'direct' | 'proxy' | string;
  proxy?: string;
  enabled: boolean;
}

export interface Settings {
  proxy_port: number;
  enable_edge: boolean;
  enable_chrome: boolean;
  cleanup_on_exit: boolean;
  theme: string;
  language: string;
  routing_mode: string;
  domains: string[] | null;
  rules: RoutingRule[] | null;
  default_action: string;
  active: boolean;
  applied_port: number;
  [backup: string]: unknown;
}

export interface InstallInfo {
  installed: boolean;
  cli_path?: string;
  version?: string;
  service_running: boolean;
}

export interface WarpStatus {
  connected: boolean;
  state: string;
  mode: string;
  proxy_port: number;
  registered: boolean;
  raw_status?: string;
}

export interface InstallProgress {
  stage: string;
  percent: number;
  message: string;
}

export interface BrowserPolicyState {
  kind: 'edge' | 'chrome' | string;
  installed: boolean;
  exe_path?: string;
  active: boolean;
  scope?: string;
  mode?: string;
  server?: string;
}

export interface RouteSnapshot {
  interface_index: number;
  interface_name: string;
  next_hop: string;
  metric: number;
  is_tunnel: boolean;
}

export interface GuardStatus {
  safe: boolean;
  baseline?: RouteSnapshot;
  current?: RouteSnapshot;
  reason: string;
  checked_at?: string;
}

export interface TraceInfo {
  ok: boolean;
  ip: string;
  warp: string;
  colo: string;
  loc: string;
  latency_ms: number;
  error?: string;
}

export interface Report {
  checked_at: string;
  direct: TraceInfo;
  proxy: TraceInfo;
  port_open: boolean;
}

export interface UpdateStatus {
  current_version: string;
  latest_version?: string;
  available: boolean;
  checking: boolean;
  updating: boolean;
  progress: number;
  message?: string;
  notes?: string;
  download_url?: string;
  page_url?: string;
  sha256?: string;
  checked_at?: string;
  error?: string;
  manifest_url: string;
}

export interface Snapshot {
  version: string;
  elevated: boolean;
  busy: boolean;
  busy_message?: string;
  active: boolean;
  settings: Settings;
  warp_install: InstallInfo;
  warp_status: WarpStatus;
  edge: BrowserPolicyState;
  chrome: BrowserPolicyState;
  // Absent only in hand-made snapshots; the back-end always sends one.
  guard?: GuardStatus | null;
  diagnostics: Report;
  update: UpdateStatus;
  logs: LogEntry[];
  home_url: string;
}

// The complete record UpdateSettings takes; every key is always sent.
export interface SettingsInput {
  enable_edge: boolean;
  enable_chrome: boolean;
  cleanup_on_exit: boolean;
  proxy_port: number;
  theme: string;
  language: string;
  routing_mode: string;
  domains: string[];
  rules: RoutingRule[];
  default_action: string;
}

export type SettingsPatch = Partial<SettingsInput>;

export type EventName = 'state:updated' | 'log:entry' | 'install:progress';
