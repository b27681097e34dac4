// The routing editor's own rules: parsing the domain text, building rules
// and their labels. Patterns and proxy addresses are checked in check.ts.

import type { RoutingRule } from '../types';

export type RuleAction = 'warp' | 'direct' | 'proxy';

// Splits at line breaks and commas, trims, drops empty pieces.
export function parseDomains(text: string): string[] {
  return text
    .split(/\r\n|\n|\r|,/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function newRuleId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 4; i++) suffix += BASE36[Math.floor(random() * 36) % 36];
  return `r-${now}-${suffix}`;
}

// Null when a required field is empty: the add button then does nothing.
export function makeRule(pattern: string, action: RuleAction, proxy: string, id: string = newRuleId()): RoutingRule | null {
  const p = pattern.trim();
  const px = proxy.trim();
  if (p === '') return null;
  if (action === 'proxy' && px === '') return null;
  return { id, pattern: p, action, proxy: action === 'proxy' ? px : '', enabled: true };
}

export function actionLabel(rule: RoutingRule): string {
  switch (rule.action) {
    case 'warp':
      return '1.1.1.1';
    case 'direct':
      return 'Direct';
    default:
      return rule.proxy ? maskProxyPassword(rule.proxy) : 'Proxy';
  }
}

export const PASSWORD_MASK = '•••';

// A proxy address as it may be shown: a password in its credentials
// ("socks5://user:pass@host:1080") is replaced by a mask.
export function maskProxyPassword(proxy: string): string {
  const sep = proxy.indexOf('://');
  const start = sep < 0 ? 0 : sep + 3;
  const rest = proxy.slice(start);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  const at = authority.lastIndexOf('@');
  if (at < 0) return proxy;
  const colon = authority.indexOf(':');
  if (colon < 0 || colon > at) return proxy;
  return proxy.slice(0, start + colon + 1) + PASSWORD_MASK + proxy.slice(start + at);
}
