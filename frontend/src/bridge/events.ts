// Event subscription for both hosts. In the web host every subscription
// shares one EventSource to /api/events, opened on first use and never
// closed; the browser's own retry handles dropped streams.

import { desktopEventsOn, type Unsubscribe } from './host';

type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let stream: EventSource | null = null;

function ensureStream(): void {
  if (stream !== null) return;
  stream = new EventSource('/api/events');
  stream.onmessage = (ev: MessageEvent) => dispatch(ev.data);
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

// Tests only: forget the shared stream and every handler.
export function resetEventStreamForTests(): void {
  stream?.close();
  stream = null;
  handlers.clear();
}
