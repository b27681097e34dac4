// The one function every web-host call goes through.

const TOKEN_META = 'meta[name="dovrelinth-token"]';

// The server writes the session token into the page it serves; a page
// without it simply sends no token (and its POSTs are then refused).
export function sessionToken(): string {
  const el = document.querySelector(TOKEN_META);
  return el?.getAttribute('content') ?? '';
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
  const res = await fetch(path, init);
  // Always JSON; the server's plain-text refusals fail here with the parser's message.
  const data: unknown = JSON.parse(await res.text());
  const errText = errorMember(data);
  if (!res.ok || errText !== '') {
    throw new Error(errText !== '' ? errText : `HTTP ${res.status}`);
  }
  return data as T;
}

function errorMember(data: unknown): string {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return '';
  const e = (data as Record<string, unknown>).error;
  if (e === undefined || e === null) return '';
  return typeof e === 'string' ? e : String(e);
}
