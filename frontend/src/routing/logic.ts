// The routing editor's own rules. The page only checks that required
// fields are filled; the back-end validates patterns and proxy addresses.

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
      return rule.proxy ? rule.proxy : 'Proxy';
  }
}
