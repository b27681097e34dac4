import { useEffect, useRef, useState } from 'preact/hooks';
import { usePageState, useStore } from '../store/context';
import { viewOf } from './common';
import { LOG_LINES_SHOWN, portShown } from './derive';
import { IconCheck, IconClose, IconCopy, IconTerminal } from './icons';

export const COPIED_FLASH_MS = 1800;

export function LogPanel({ onClose }: { onClose: () => void }) {
  const store = useStore();
  const st = usePageState();
  const { t, locked } = viewOf(st);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const shown = st.logs.slice(-LOG_LINES_SHOWN);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  // Keep the newest line in view as entries arrive.
  useEffect(() => {
    const el = body.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [st.logs]);

  const copy = async () => {
    if (!(await store.copyLogs())) return;
    if (timer.current) clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_FLASH_MS);
  };

  return (
    <div class="overlay log-panel" role="dialog" aria-label={t.logsTitle} data-testid="log-panel">
      <div class="log-head">
        <IconTerminal size={12} />
        <span class="log-title">{t.logsTitle}</span>
        <span class="muted mono">
          {st.logs.length} · 127.0.0.1:{portShown(st.snapshot)}
        </span>
        <span class="grow" />
        <button type="button" class="btn soft xs" disabled={locked} onClick={() => void copy()} data-testid="copy-logs">
          {copied ? <IconCheck size={11} /> : <IconCopy size={11} />}
          <span>{copied ? t.copied : t.copyLog}</span>
        </button>
        <button type="button" class="btn ghost icon-btn xs" aria-label={t.closeLogs} onClick={onClose}>
          <IconClose size={11} />
        </button>
      </div>
      <div class="log-body mono selectable" ref={body}>
        {shown.length === 0 ? (
          <div class="muted">{t.noLogs}</div>
        ) : (
          shown.map((e, i) => (
            <div class="log-line" key={i}>
              <span class="log-time">{e.time}</span> <span class="log-module">[{e.module}]</span>{' '}
              <span class={`log-msg ${e.level}`}>{e.message}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
