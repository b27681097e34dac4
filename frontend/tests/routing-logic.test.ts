import { describe, expect, it } from 'vitest';
import { actionLabel, makeRule, maskProxyPassword, newRuleId, parseDomains } from '../src/routing/logic';

describe('domain list parsing', () => {
  it.each([
    ['a.example, b.example\n\n,', ['a.example', 'b.example']],
    ['a.example\r\nb.example\rc.example', ['a.example', 'b.example', 'c.example']],
    ['  spaced.example  ,,  ', ['spaced.example']],
    ['', []],
    ['https://x.example/path, *.y.example', ['https://x.example/path', '*.y.example']],
  ])('%j', (text, want) => {
    expect(parseDomains(text)).toEqual(want);
  });
});

describe('adding a rule', () => {
  it.each([
    ['blank pattern', '   ', 'warp', ''],
    ['proxy without address', 'a.example', 'proxy', '  '],
  ] as const)('does nothing for a %s', (_n, pattern, action, proxy) => {
    expect(makeRule(pattern, action, proxy)).toBeNull();
  });

  it('trims and keeps the proxy only for proxy rules', () => {
    expect(makeRule(' a.example ', 'direct', ' 192.0.2.1:1 ', 'r-1-abcd')).toEqual({
      id: 'r-1-abcd',
      pattern: 'a.example',
      action: 'direct',
      proxy: '',
      enabled: true,
    });
    expect(makeRule('a.example', 'proxy', ' 192.0.2.10:8080 ', 'id')?.proxy).toBe('192.0.2.10:8080');
  });

  it('builds ids from the time and four base-36 characters', () => {
    expect(newRuleId(1700000000123, () => 0.999)).toBe('r-1700000000123-zzzz');
    expect(newRuleId(5, () => 0)).toBe('r-5-0000');
    expect(newRuleId()).toMatch(/^r-\d+-[0-9a-z]{4}$/);
  });
});

describe('rule labels', () => {
  it.each([
    [{ action: 'warp' }, '1.1.1.1'],
    [{ action: 'direct' }, 'Direct'],
    [{ action: 'proxy', proxy: '192.0.2.10:8080' }, '192.0.2.10:8080'],
    [{ action: 'proxy', proxy: '' }, 'Proxy'],
    [{ action: 'proxy', proxy: 'socks5://u:p@192.0.2.10:1080' }, 'socks5://u:•••@192.0.2.10:1080'],
  ])('%j', (r, want) => {
    expect(actionLabel({ id: 'x', pattern: 'p', enabled: true, ...r })).toBe(want);
  });
});

describe('proxy passwords', () => {
  it.each([
    ['socks5://user:secret@10.0.0.5:1080', 'socks5://user:•••@10.0.0.5:1080'],
    ['http://user:p@ss:w@10.0.0.5:8080/x?a@b', 'http://user:•••@10.0.0.5:8080/x?a@b'],
    ['user:secret@10.0.0.5:1080', 'user:•••@10.0.0.5:1080'],
    ['socks5://user@10.0.0.5:1080', 'socks5://user@10.0.0.5:1080'],
    ['192.0.2.10:8080', '192.0.2.10:8080'],
    ['https://10.0.0.5:443/a:b@c', 'https://10.0.0.5:443/a:b@c'],
  ])('%s', (proxy, want) => {
    expect(maskProxyPassword(proxy)).toBe(want);
  });
});
