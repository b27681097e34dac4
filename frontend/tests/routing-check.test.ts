// The page's check against the shared table of routing inputs that the
// program's own PAC builder tests walk too: the page must accept what the
// program accepts, turn it into the same host or directive, and refuse the
// rest with the program's words (Vietnamese) or their English counterpart.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { catalogue } from '../src/i18n';
import { formatProxyTarget, normalizeHostPattern, quote, routingRefusal, type Checked } from '../src/routing/check';
import type { RoutingRule } from '../src/types';

interface EntryCase {
  input: string;
  host?: string;
  directive?: string;
  error?: string;
}
interface ScriptCase {
  mode: string;
  domains?: string[];
  rules?: Omit<RoutingRule, 'id'>[];
  ok?: boolean;
  error?: string;
}
const table = JSON.parse(readFileSync(join(__dirname, '../../tests/data/routing_inputs.json'), 'utf8')) as {
  hosts: EntryCase[];
  proxies: EntryCase[];
  scripts: ScriptCase[];
};

const vi = catalogue.vi;
const en = catalogue.en;

function expectChecked(got: Checked<string>, c: EntryCase, want: string | undefined) {
  if (want !== undefined) {
    expect(got).toEqual({ ok: true, value: want });
    return;
  }
  expect(got.ok).toBe(false);
  if (got.ok) return;
  expect(vi.refusal(got.refusal)).toBe(c.error);
  // The English text carries the same quoted input, never the Vietnamese.
  expect(en.refusal(got.refusal)).not.toBe(c.error);
}

describe('the shared table of routing inputs', () => {
  it('has valid and invalid cases of each kind', () => {
    for (const list of [table.hosts, table.proxies, table.scripts]) {
      expect(list.some((c) => c.error === undefined)).toBe(true);
      expect(list.some((c) => c.error !== undefined)).toBe(true);
    }
  });

  it.each(table.hosts.map((c) => [JSON.stringify(c.input), c] as const))('link or domain %s', (_n, c) => {
    expectChecked(normalizeHostPattern(c.input), c, c.host);
  });

  it.each(table.proxies.map((c) => [JSON.stringify(c.input), c] as const))('proxy %s', (_n, c) => {
    expectChecked(formatProxyTarget(c.input), c, c.directive);
  });

  it.each(table.scripts.map((c, i) => [i, c] as const))('routing choice %i', (_i, c) => {
    const rules = (c.rules ?? []).map((r, i) => ({ id: `r-${i}`, ...r }));
    const why = routingRefusal(c.mode, c.domains ?? [], rules);
    if (c.error === undefined) expect(why).toBeNull();
    else expect(why && vi.refusal(why)).toBe(c.error);
  });
});

describe('quoting as the program quotes', () => {
  it.each([
    ['plain', '"plain"'],
    ['a "b" \\ c', '"a \\"b\\" \\\\ c"'],
    ['tab\tnl\ncr\r', '"tab\\tnl\\ncr\\r"'],
    ['\x00\x1f\x7f', '"\\x00\\x1f\\x7f"'],
    ['ví-dụ', '"ví-dụ"'],
    ['\u00a0\u200b\u3000', '"\\u00a0\\u200b\\u3000"'],
    ['\u{f0000}', '"\\U000f0000"'],
  ])('%j', (s, want) => {
    expect(quote(s)).toBe(want);
  });
});

describe('English refusals', () => {
  it('name the same input and scheme', () => {
    const r = formatProxyTarget('ftp://10.0.0.1:21');
    expect(!r.ok && en.refusal(r.refusal)).toBe('Proxy protocol not supported (ftp); use http:// or socks5://');
    const h = normalizeHostPattern('not a domain!!');
    expect(!h.ok && en.refusal(h.refusal)).toBe('Invalid domain: "not a domain!!"');
    const s = routingRefusal('rules', [], [{ id: 'x', pattern: 'b.example', action: 'proxy', proxy: '10.0.0.5', enabled: true }]);
    expect(s && en.refusal(s)).toBe('Rule "b.example": Proxy must be IP:Port (e.g. 192.0.2.10:8080 or socks5://1.2.3.4:1080)');
  });
});
