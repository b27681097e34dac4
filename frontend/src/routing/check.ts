// The page's copy of the program's routing-entry rules: how a link or domain
// becomes a host pattern, how a proxy address becomes a PAC directive, and
// what makes a domain list or a rule list unusable. The program refuses the
// same inputs when it connects; checking here first keeps "Saved" from
// showing for settings that Connect would refuse. Both sides walk the same
// table of inputs (tests/data/routing_inputs.json), so they cannot drift.

import type { RoutingRule } from '../types';

export type Refusal =
  | { kind: 'hostBlank' }
  | { kind: 'linkInvalid'; input: string }
  | { kind: 'hostInvalid'; input: string }
  | { kind: 'proxyBlank' }
  | { kind: 'proxyInvalid'; input: string }
  | { kind: 'proxyScheme'; scheme: string }
  | { kind: 'proxyFormat' }
  | { kind: 'proxyPort'; port: string }
  | { kind: 'proxyHost'; host: string }
  | { kind: 'domainsNone' }
  | { kind: 'rulesNone' }
  | { kind: 'ruleProxy'; pattern: string; cause: Refusal };

export type Checked<T> = { ok: true; value: T } | { ok: false; refusal: Refusal };

const ok = <T>(value: T): Checked<T> => ({ ok: true, value });
const no = (refusal: Refusal): Checked<never> => ({ ok: false, refusal });

// White space as Unicode defines it (what the program trims), so that an
// entry pasted with a no-break space at either end reads as the bare entry.
const SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'g');

export function trimSpace(s: string): string {
  return s.replace(TRIM, '');
}

// The only characters a host (pattern or proxy host) may hold.
const HOST_CHARSET = /^[a-z0-9.\-:]+$/;

// Printable as the program's quoting decides it: everything but controls,
// the odd spaces and invisible marks, surrogates, private use and tags.
function isPrint(r: number): boolean {
  if (r < 0x20 || r === 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r === 0xad || r === 0x1680 || r === 0x3000 || r === 0xfeff || r === 0xfffe || r === 0xffff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xf0000) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;
  return true;
}

const ESCAPES: Record<string, string> = {
  '"': '\\"',
  '\\': '\\\\',
  '\x07': '\\a',
  '\b': '\\b',
  '\f': '\\f',
  '\n': '\\n',
  '\r': '\\r',
  '\t': '\\t',
  '\v': '\\v',
};

const hex = (n: number, width: number) => n.toString(16).padStart(width, '0');

// A string double-quoted with escapes, exactly as the program's messages
// quote the user's input.
export function quote(s: string): string {
  let out = '"';
  for (const ch of s) {
    const r = ch.codePointAt(0)!;
    if (ESCAPES[ch] !== undefined) out += ESCAPES[ch];
    else if (isPrint(r)) out += ch;
    else if (r < 0x20 || r === 0x7f) out += '\\x' + hex(r, 2);
    else if (r < 0x10000) out += '\\u' + hex(r, 4);
    else out += '\\U' + hex(r, 8);
  }
  return out + '"';
}

interface HostPort {
  host: string;
  port: string;
}

// The standard "host:port" split: the port follows the last colon; an IPv6
// host must be bracketed ("[::1]:80"), and the brackets are dropped. The
// port may be empty ("host:").
export function splitHostPort(hp: string): HostPort | null {
  const i = hp.lastIndexOf(':');
  if (i < 0) return null;
  let host: string;
  let j = 0;
  let k = 0;
  if (hp.startsWith('[')) {
    const end = hp.indexOf(']');
    if (end < 0 || end + 1 !== i) return null;
    host = hp.slice(1, end);
    j = 1;
    k = end + 1;
  } else {
    host = hp.slice(0, i);
    if (host.includes(':')) return null;
  }
  if (hp.indexOf('[', j) >= 0 || hp.indexOf(']', k) >= 0) return null;
  return { host, port: hp.slice(i + 1) };
}

interface Authority {
  scheme: string; // lower case
  host: string; // no brackets around an IPv6 address
  port: string | null;
}

// Why a link did not read: not a URL at all, or a port above 65535 (the one
// fault a proxy address is told about in its own words).
type AuthorityFault = { fault: 'invalid' } | { fault: 'port'; scheme: string; port: string };

// The program reads links as RFC 3986 URIs. The browser's own URL class
// follows other rules (it rewrites international names, drops default ports
// and strips tabs and line feeds), which would pass or change what the
// program refuses. So the scheme and authority are read with RFC 3986's own
// grammar; path, query and fragment are not needed and not judged, beyond
// what no link may hold anywhere: control characters, and backslashes
// (browsers read them as "/", which moves the authority).
const SCHEME = /^[A-Za-z][A-Za-z0-9+.\-]*$/;
const REG_NAME = /^(?:[A-Za-z0-9\-._~!$&'()*+,;=]|%[0-9A-Fa-f]{2})*$/;
const IP_LITERAL = /^(?:[0-9A-Fa-f:.]+|[vV][0-9A-Fa-f]+\.[A-Za-z0-9\-._~!$&'()*+,;=:]+)$/;
const USERINFO = /^(?:[A-Za-z0-9\-._~!$&'()*+,;=:]|%[0-9A-Fa-f]{2})*$/;

const INVALID: AuthorityFault = { fault: 'invalid' };

function readAuthority(text: string): Authority | AuthorityFault {
  if (/[\x00-\x1f\x7f\\]/.test(text)) return INVALID;
  const colon = text.indexOf(':');
  if (colon < 0) return INVALID;
  const scheme = text.slice(0, colon);
  if (!SCHEME.test(scheme) || !text.startsWith('//', colon + 1)) return INVALID;
  const rest = text.slice(colon + 3);
  const end = rest.search(/[/?#]/);
  let auth = end < 0 ? rest : rest.slice(0, end);
  const at = auth.lastIndexOf('@');
  if (at >= 0) {
    if (!USERINFO.test(auth.slice(0, at))) return INVALID;
    auth = auth.slice(at + 1);
  }
  let host: string;
  let port: string | null = null;
  if (auth.startsWith('[')) {
    const close = auth.indexOf(']');
    if (close < 0) return INVALID;
    host = auth.slice(1, close);
    if (!IP_LITERAL.test(host)) return INVALID;
    const after = auth.slice(close + 1);
    if (after !== '') {
      if (!after.startsWith(':')) return INVALID;
      port = after.slice(1);
    }
  } else {
    const c = auth.indexOf(':');
    host = c < 0 ? auth : auth.slice(0, c);
    if (c >= 0) port = auth.slice(c + 1);
    if (!REG_NAME.test(host)) return INVALID;
    try {
      host = decodeURIComponent(host);
    } catch {
      return INVALID;
    }
  }
  if (port !== null && !/^[0-9]*$/.test(port)) return INVALID;
  if (port !== null && port !== '' && parsePort(port) === null) {
    return { fault: 'port', scheme: scheme.toLowerCase(), port };
  }
  return { scheme: scheme.toLowerCase(), host, port: port === '' ? null : port };
}

// A port as written in an address: digits only (leading zeros allowed), at
// most 65535. 0 passes here; a proxy refuses it.
function parsePort(s: string): number | null {
  if (!/^[0-9]+$/.test(s)) return null;
  const v = Number(s);
  return v <= 65535 ? v : null;
}

// host:port, with an IPv6 host in brackets.
function joinHostPort(host: string, port: string | number): string {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

// A link or domain entry -> the bare lower-case host it routes.
export function normalizeHostPattern(raw: string): Checked<string> {
  const s = trimSpace(raw);
  if (s === '') return no({ kind: 'hostBlank' });
  let host: string;
  if (!s.includes('://')) {
    const cut = s.search(/[/?#]/);
    const t = cut < 0 ? s : s.slice(0, cut);
    const hp = splitHostPort(t);
    host = hp && hp.host !== '' ? hp.host : t;
  } else {
    const a = readAuthority(s);
    if ('fault' in a || a.host === '') return no({ kind: 'linkInvalid', input: raw });
    host = a.host;
  }
  let h = trimSpace(host).toLowerCase();
  if (h.startsWith('*.')) h = h.slice(2);
  if (h.startsWith('.')) h = h.slice(1);
  if (h.endsWith('.')) h = h.slice(0, -1);
  if (!HOST_CHARSET.test(h)) return no({ kind: 'hostInvalid', input: raw });
  return ok(h);
}

const KEYWORDS: Record<string, string> = {
  http: 'PROXY',
  https: 'HTTPS',
  socks: 'SOCKS5',
  socks5: 'SOCKS5',
  socks5h: 'SOCKS5',
};

// A proxy address -> the PAC directive ("PROXY 192.0.2.10:8080").
export function formatProxyTarget(raw: string): Checked<string> {
  const s = trimSpace(raw);
  if (s === '') return no({ kind: 'proxyBlank' });
  let keyword = 'PROXY';
  let host: string;
  let portText: string;
  if (!s.includes('://')) {
    const hp = splitHostPort(s);
    if (!hp) return no({ kind: 'proxyFormat' });
    host = hp.host;
    portText = hp.port;
  } else {
    const a = readAuthority(s);
    if ('fault' in a) {
      if (a.fault === 'invalid') return no({ kind: 'proxyInvalid', input: raw });
      // A port above 65535: the scheme is judged first, as for any address.
      if (!KEYWORDS[a.scheme]) return no({ kind: 'proxyScheme', scheme: a.scheme });
      return no({ kind: 'proxyPort', port: a.port });
    }
    const kw = KEYWORDS[a.scheme];
    if (!kw) return no({ kind: 'proxyScheme', scheme: a.scheme });
    keyword = kw;
    host = a.host;
    portText = a.port ?? '';
  }
  if (host === '' || portText === '') return no({ kind: 'proxyFormat' });
  const port = parsePort(portText);
  if (port === null || port === 0) return no({ kind: 'proxyPort', port: portText });
  host = trimSpace(host).toLowerCase();
  if (!HOST_CHARSET.test(host)) return no({ kind: 'proxyHost', host });
  // An IPv6 host keeps its brackets, or no PAC reader could split it.
  return ok(`${keyword} ${joinHostPort(host, port)}`);
}

// Why one rule would stop the script, or null when it is usable or ignored
// (disabled, or without a pattern).
export function ruleRefusal(rule: RoutingRule): Refusal | null {
  if (!rule.enabled || trimSpace(rule.pattern) === '') return null;
  const host = normalizeHostPattern(rule.pattern);
  if (!host.ok) return host.refusal;
  if (rule.action === 'proxy') {
    const target = formatProxyTarget(rule.proxy ?? '');
    if (!target.ok) return { kind: 'ruleProxy', pattern: rule.pattern, cause: target.refusal };
  }
  return null;
}

// The first refusal the program would give for this routing choice, as it
// builds its script: the first bad entry stops it.
export function routingRefusal(mode: string, domains: string[], rules: RoutingRule[]): Refusal | null {
  if (mode === 'domains') {
    let written = 0;
    for (const d of domains) {
      if (trimSpace(d) === '') continue;
      const h = normalizeHostPattern(d);
      if (!h.ok) return h.refusal;
      written++;
    }
    return written === 0 ? { kind: 'domainsNone' } : null;
  }
  if (mode === 'rules') {
    let written = 0;
    for (const r of rules) {
      if (!r.enabled || trimSpace(r.pattern) === '') continue;
      const why = ruleRefusal(r);
      if (why) return why;
      written++;
    }
    return written === 0 ? { kind: 'rulesNone' } : null;
  }
  return null;
}
