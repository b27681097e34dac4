import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { usePageState, useStore } from '../store/context';
import type { Snapshot } from '../types';
import { viewOf } from './common';
import { directView, engineVersionText, portShown, powerView, progressFill, tunnelView, type PowerLook } from './derive';
import { IconDownload, IconPower, IconRefresh, IconUndo } from './icons';

const TICKS = Array.from({ length: 12 }, (_, i) => i * 30);

// The caption's type size: the catalogue's size when it fits the round
// button on one line, else the largest step down that does.
export const CAPTION_PX = 10;
export const CAPTION_MIN_PX = 8;

function Dial({ look, children }: { look: PowerLook | 'offline'; children: ComponentChildren }) {
  const lit = look === 'active';
  return (
    <div class={`dial ${look}`} data-testid="dial">
      <svg class="dial-svg" width="68" height="68" viewBox="0 0 68 68" aria-hidden="true">
        <circle class="dial-ring" cx="34" cy="34" r="30.5" />
        {TICKS.map((deg) => (
          <line
            key={deg}
            class={lit ? 'dial-tick lit' : 'dial-tick'}
            x1="34"
            y1="1.5"
            x2="34"
            y2="6"
            transform={`rotate(${deg} 34 34)`}
          />
        ))}
        {look === 'busy' && <circle class="dial-arc" cx="34" cy="34" r="30.5" stroke-dasharray="58 140" />}
      </svg>
      {children}
    </div>
  );
}

// Shrinks the caption in half-pixel steps until it fits its box, measured
// again once the web fonts have loaded.
function useFitText(text: string) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const fit = () => {
      let px = CAPTION_PX;
      el.style.fontSize = '';
      while (el.scrollWidth > el.clientWidth && px > CAPTION_MIN_PX) {
        px -= 0.5;
        el.style.fontSize = `${px}px`;
      }
    };
    fit();
    let live = true;
    document.fonts?.ready.then(() => live && fit());
    return () => {
      live = false;
    };
  }, [text]);
  return ref;
}

function IPTiles({ snap }: { snap: Snapshot }) {
  const st = usePageState();
  const { t } = viewOf(st);
  const d = directView(snap, t, st.checkingDiag);
  const w = tunnelView(snap, t);
  return (
    <div class="tiles">
      <div class="tile" data-testid="direct-tile">
        <div class="tile-label">
          <span class={d.dot ? 'dot ok' : 'dot'} />
          {t.vpsOriginalIP}
        </div>
        <div class="tile-row">
          <span class={d.failed ? 'tile-value mono selectable failed' : 'tile-value mono selectable'} title={d.error || d.value}>
            {d.value}
          </span>
          {d.latency !== null && <span class="tile-latency mono">{d.latency} ms</span>}
        </div>
        <div class="tile-sub mono">GW {d.gateway}</div>
      </div>
      <div class="tile" data-testid="tunnel-tile">
        <div class="tile-label">
          <span class={w.dot ? 'dot accent' : 'dot'} />
          {t.warpBrowserIP}
        </div>
        <div class="tile-row">
          <span class="tile-value mono selectable" title={w.value}>
            {w.value}
          </span>
          {w.latency !== null && <span class="tile-latency mono">{w.latency} ms</span>}
        </div>
        <div class="tile-sub mono">{w.sub}</div>
      </div>
    </div>
  );
}

export function ConnectionCard({ snap }: { snap: Snapshot }) {
  const store = useStore();
  const st = usePageState();
  const { t, locked, offline } = viewOf(st);
  const pv = powerView(snap, t);
  const look = offline ? 'offline' : pv.look;
  const ver = engineVersionText(snap);
  const prog = st.progress;
  const caption = useFitText(pv.caption);
  return (
    <section class="card conn" data-testid="connection-card" aria-labelledby="conn-title">
      <h2 id="conn-title" class="visually-hidden">
        {t.connectionTitle}
      </h2>
      <div class="conn-top">
        <button
          type="button"
          class="btn ghost sm conn-check"
          disabled={st.checkingDiag || snap.busy || locked}
          onClick={() => void store.runDiagnostics()}
        >
          <IconRefresh size={12} class={st.checkingDiag ? 'spin' : undefined} />
          <span>{t.btnRecheck}</span>
        </button>
        <Dial look={look}>
          <button
            type="button"
            class={`orb ${look}`}
            disabled={snap.busy || locked || st.powerPending}
            aria-label={pv.caption}
            data-testid="power"
            onClick={() => void store.togglePower()}
          >
            {pv.icon === 'download' ? <IconDownload size={16} /> : <IconPower size={16} />}
            <span class="orb-caption" ref={caption}>
              {pv.caption}
            </span>
          </button>
        </Dial>
        <button
          type="button"
          class="btn ghost sm conn-reset"
          title={t.resetTitle}
          disabled={snap.busy || locked}
          onClick={() => void store.resetRecovery()}
        >
          <IconUndo size={12} />
          <span>{t.btnReset}</span>
        </button>
      </div>
      <div class={`status-line ${look}`} data-testid="status-line">
        {offline ? t.offlineTitle : pv.status}
      </div>
      <div class="meta mono">
        {ver && <span>{ver} · </span>}
        <span class="selectable">127.0.0.1:{portShown(snap)}</span>
      </div>
      {prog && (
        <div class="progress" data-testid="install-progress">
          <div class="progress-text">
            <span>{prog.message}</span>
            <span class="mono">{prog.percent}%</span>
          </div>
          <div class="progress-track">
            <div class="progress-fill" style={{ width: `${progressFill(prog.percent)}%` }} />
          </div>
        </div>
      )}
      <IPTiles snap={snap} />
    </section>
  );
}
