// The one function every web-host call goes through.

const TOKEN_META = 'meta[name="dovrelinth-token"]';

// The server writes the session token into the page it serves; a page
// without it simply sends no token (and its POSTs are then refused).
export function sessionToken(): string {
  const el = document.querySelector(TOKEN_META);
  return el?.getAttribute('content') ?? '';
}

// The request never reached a server: nothing listens at the page's address
// (the program has stopped). Told apart from the server's own refusals so
// that the page shows the program as gone instead of a raw network message.
export class BackendGoneError extends Error {
  constructor(cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = 'BackendGoneError';
  }
}

export function isBackendGone(e: unknown): boolean {
  return e instanceof BackendGoneError;
}

export async function webRequest<T>(method: 'GET' | 'POST', path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (method === 'POST') {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    const token = sessionToken();
    if (token !== '') headers['X-Dovrelinth-Token'] = token;
    init.headers = headers;
    if (body !== undefined) init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new BackendGoneError(e);
  }
  // Always JSON; the server's plain-text refusals fail here with the parser's message.
  const data: unknown = JSON.parse(await res.text());
  const errText = errorMember(data);
  if (!res.ok || errText !== '') {
    throw new Error(errText !== '' ? errText : `HTTP ${res.status}`);
  }
  return data as T;
}

// A program started again at the same address has a new session token: read
// it from the page the server now serves, so that the open page keeps
// working (and keeps what the user typed) without a reload.
export async function renewSessionToken(): Promise<void> {
  let res: Response;
  try {
    res = await fetch('/', { cache: 'no-store' });
  } catch (e) {
    throw new BackendGoneError(e);
  }
  if (!res.ok) return;
  const doc = new DOMParser().parseFromString(await res.text(), 'text/html');
  const token = doc.querySelector(TOKEN_META)?.getAttribute('content');
  if (!token) return;
  let el = document.querySelector(TOKEN_META);
  if (!el) {
    el = document.createElement('meta');
    el.setAttribute('name', 'dovrelinth-token');
    document.head.appendChild(el);
  }
  el.setAttribute('content', token);
}

function errorMember(data: unknown): string {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return '';
  const e = (data as Record<string, unknown>).error;
  if (e === undefined || e === null) return '';
  return typeof e === 'string' ? e : String(e);
}
