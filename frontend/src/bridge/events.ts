// Event subscription for both hosts. In the web host every subscription
// shares one EventSource to /api/events, opened on first use and never
// closed. The stream is also how the page knows the program is there: it
// stays open for as long as the program runs, so its end means the program
// has stopped, and its return that it answers again.

import { desktopEventsOn, type Unsubscribe } from './host';

type Handler = (payload: unknown) => void;
type LinkHandler = (up: boolean) => void;

// A stream the browser gave up on (an answer that was not a stream) is
// opened again after this long; a dropped one the browser retries itself.
export const STREAM_RETRY_MS = 2000;

const handlers = new Map<string, Set<Handler>>();
const linkHandlers = new Set<LinkHandler>();
let stream: EventSource | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;

function ensureStream(): void {
  if (stream !== null) return;
  openStream();
}

function openStream(): void {
  const es = new EventSource('/api/events');
  stream = es;
  es.onopen = () => tellLink(true);
  es.onmessage = (ev: MessageEvent) => dispatch(ev.data);
  es.onerror = () => {
    tellLink(false);
    if (es.readyState === EventSource.CLOSED && retryTimer === null) {
      retryTimer = setTimeout(() => {
        retryTimer = null;
        if (stream === es) openStream();
      }, STREAM_RETRY_MS);
    }
  };
}

function tellLink(up: boolean): void {
  for (const h of [...linkHandlers]) h(up);
}

function dispatch(data: unknown): void {
  let msg: unknown;
  try {
    msg = JSON.parse(String(data));
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  const { name, payload } = msg as { name?: unknown; payload?: unknown };
  if (typeof name !== 'string' || name === '') return;
  const set = handlers.get(name);
  if (!set) return;
  for (const h of [...set]) h(payload);
}

export function onEvent(name: string, handler: Handler): Unsubscribe {
  const shellOn = desktopEventsOn();
  if (shellOn) return shellOn(name, handler);
  ensureStream();
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  return () => {
    handlers.get(name)?.delete(handler);
  };
}

// Tells the handler when the event stream opens (true) and when it drops
// (false). The desktop host has no stream (the page lives inside the
// program), so nothing is ever reported there.
export function onLink(handler: LinkHandler): Unsubscribe {
  if (desktopEventsOn()) return () => {};
  linkHandlers.add(handler);
  return () => {
    linkHandlers.delete(handler);
  };
}

// Tests only: forget the shared stream and every handler.
export function resetEventStreamForTests(): void {
  stream?.close();
  stream = null;
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
  handlers.clear();
  linkHandlers.clear();
}
