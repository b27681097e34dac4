// Values the screens compute from the snapshot at every redraw.

import type { Texts } from '../i18n';
import type { BrowserPolicyState, Snapshot } from '../types';

export const DEFAULT_PORT = 40000;
export const APP_VERSION = '1.3.0';
export const LOG_LINES_SHOWN = 60;

export function portShown(snap: Snapshot | null): number {
  const s = snap?.settings;
  return s?.applied_port || s?.proxy_port || DEFAULT_PORT;
}

export type PowerLook = 'busy' | 'active' | 'install' | 'idle';

export interface PowerView {
  look: PowerLook;
  status: string;
  caption: string;
  icon: 'download' | 'power';
}

// Routing is on but no WARP endpoint answers: the engine keeps trying
// other endpoints by itself, and nothing gets through meanwhile.
export function tunnelDown(snap: Snapshot): boolean {
  return snap.active && snap.warp_status?.state === 'Reconnecting';
}

export function powerView(snap: Snapshot, t: Texts): PowerView {
  const installed = !!snap.warp_install?.installed;
  if (snap.busy) {
    return { look: 'busy', status: snap.busy_message || t.statusWorking, caption: t.orbConnecting, icon: 'power' };
  }
  if (snap.active) {
    const status = tunnelDown(snap) ? t.statusReconnecting : t.statusActive;
    return { look: 'active', status, caption: t.orbTapOff, icon: 'power' };
  }
  if (!installed) return { look: 'install', status: t.statusNotInstalled, caption: t.orbInstall, icon: 'download' };
  return { look: 'idle', status: t.statusInactive, caption: t.orbTapOn, icon: 'power' };
}

// "CF 2024.x · " style prefix of the port line, or "" without a version.
export function engineVersionText(snap: Snapshot): string {
  const w = snap.warp_install;
  if (!w?.installed || !w.version) return '';
  return w.cli_path === 'built-in' ? w.version : `CF ${w.version}`;
}

export function gatewayText(snap: Snapshot): string {
  const g = snap.guard;
  return g?.current?.next_hop || g?.baseline?.next_hop || '—';
}

export function routeSafe(snap: Snapshot | null): boolean {
  const g = snap?.guard;
  return !g || g.safe;
}

// The header badge: nothing is claimed until the program has answered, nor
// once it is gone (nobody is watching the route then).
export function routeBadge(snap: Snapshot | null, programUp: boolean): 'unknown' | 'safe' | 'alert' {
  if (!snap || !programUp) return 'unknown';
  return routeSafe(snap) ? 'safe' : 'alert';
}

export function routeTooltip(snap: Snapshot | null, t: Texts): string {
  return snap?.guard?.reason || t.rdpTooltip;
}

export interface TunnelView {
  dot: boolean;
  value: string;
  sub: string;
  latency: number | null;
}

export function tunnelView(snap: Snapshot, t: Texts): TunnelView {
  // The last probe's address is no longer true while the tunnel is down.
  if (tunnelDown(snap)) return { dot: false, value: t.noResponse, sub: t.tunnelReconnecting, latency: null };
  const p = snap.diagnostics?.proxy;
  const ok = !!p?.ok;
  return {
    dot: snap.active && ok,
    value: ok ? p.ip : snap.active ? t.noResponse : t.offLabel,
    sub: ok ? `warp=${p.warp || 'on'} · ${p.colo || 'CF'}` : t.turnOnToCheck,
    latency: ok ? p.latency_ms : null,
  };
}

export interface DirectView {
  dot: boolean;
  value: string;
  failed: boolean;
  // The probe's own error, shown as the value's tooltip when it failed.
  error: string;
  gateway: string;
  latency: number | null;
}

// "Measuring" only while no report exists yet or a check is running; a
// report whose direct probe failed says so.
export function directView(snap: Snapshot, t: Texts, checking = false): DirectView {
  const d = snap.diagnostics?.direct;
  const ok = !!d?.ok;
  const reported = !!snap.diagnostics?.checked_at;
  const failed = !ok && reported && !checking;
  return {
    dot: ok,
    value: ok ? d.ip : failed ? t.directFailed : t.measuring,
    failed,
    error: failed ? (d?.error ?? '') : '',
    gateway: gatewayText(snap),
    latency: ok ? d.latency_ms : null,
  };
}

// One sentence for the live region: what a screen reader user is told when
// the connection's state changes.
export function statusSentence(snap: Snapshot | null, backend: 'waiting' | 'up' | 'down', t: Texts): string {
  if (backend === 'down') return t.offlineTitle;
  if (!snap || backend !== 'up') return '';
  const status = powerView(snap, t).status;
  if (routeSafe(snap)) return status;
  return `${t.rdpAlert}: ${routeTooltip(snap, t)}. ${status}`;
}

export function browserStateWord(b: BrowserPolicyState | undefined, t: Texts): { word: string; active: boolean } {
  if (b?.active) return { word: b.mode === 'pac_script' ? t.stateActiveRules : t.stateActiveAll, active: true };
  return { word: b?.installed ? t.stateDirect : t.stateNotInstalled, active: false };
}

export type UpdateTone = 'accent' | 'warning' | 'green';

export interface UpdateButtonView {
  caption: string;
  tone: UpdateTone;
  spinning: boolean;
  disabled: boolean;
  title: string;
}

export function updateButtonView(snap: Snapshot | null, t: Texts, host: string): UpdateButtonView {
  const u = snap?.update;
  const title = u?.message ? u.message : t.updateTitle(host);
  const disabled = !!(u?.checking || u?.updating);
  if (u?.updating) {
    return { caption: `${t.updateDownloading} ${u.progress ?? 0}%`, tone: 'accent', spinning: true, disabled, title };
  }
  if (u?.checking) return { caption: t.updateChecking, tone: 'accent', spinning: true, disabled, title };
  if (u?.available && u.latest_version) {
    return { caption: t.updateNewPrefix + u.latest_version, tone: 'warning', spinning: false, disabled, title };
  }
  return { caption: t.updateBtn, tone: 'green', spinning: false, disabled, title };
}

// The install bar's fill in percent: never below 4, never above 100.
export function progressFill(percent: number): number {
  const p = Number.isFinite(percent) ? percent : 0;
  return Math.min(100, Math.max(4, p));
}

export function compactMode(desktop: boolean, search: string, width: number): boolean {
  return desktop || new URLSearchParams(search).get('app') === '1' || width <= 480;
}
