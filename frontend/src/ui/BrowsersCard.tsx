import { usePageState, useStore } from '../store/context';
import type { BrowserPolicyState, Snapshot } from '../types';
import { viewOf } from './common';
import { browserStateWord } from './derive';
import { IconExternal, IconLayers } from './icons';

interface TileProps {
  kind: 'edge' | 'chrome';
  name: string;
  state: BrowserPolicyState | undefined;
  enabled: boolean;
  busy: boolean;
}

function BrowserTile({ kind, name, state, enabled, busy }: TileProps) {
  const store = useStore();
  const { t, locked } = viewOf(usePageState());
  const installed = !!state?.installed;
  const word = browserStateWord(state, t);
  const key = kind === 'edge' ? 'enable_edge' : 'enable_chrome';
  return (
    <div class="tile browser" data-testid={`browser-${kind}`}>
      <div class="browser-head">
        <span class="browser-name">{name}</span>
        <button
          type="button"
          role="switch"
          aria-checked={enabled}
          aria-label={name}
          class={enabled ? 'switch on' : 'switch'}
          disabled={busy || !installed || locked}
          onClick={() => void store.updateSettings({ [key]: !enabled })}
        >
          <span class="knob" />
        </button>
      </div>
      <div class="browser-state">
        <span class={word.active ? 'dot ok' : 'dot'} />
        <span class={word.active ? 'ok-text' : 'muted'}>{word.word}</span>
      </div>
      {installed && (
        <div class="browser-actions">
          <button type="button" class="btn soft xs" disabled={locked} onClick={() => void store.openBrowser(kind, false)}>
            <IconExternal size={11} />
            <span>{t.btnOpen}</span>
          </button>
          <button
            type="button"
            class="btn soft xs"
            title={t.isolatedTitle}
            disabled={locked}
            onClick={() => void store.openBrowser(kind, true)}
          >
            <IconLayers size={11} />
            <span>{t.btnIsolated}</span>
          </button>
        </div>
      )}
    </div>
  );
}

export function BrowsersCard({ snap }: { snap: Snapshot }) {
  const store = useStore();
  const { t, locked } = viewOf(usePageState());
  const s = snap.settings;
  return (
    <section class="card" data-testid="browsers-card" aria-labelledby="browsers-title">
      <div class="card-head wrap">
        <h2 class="card-title" id="browsers-title">
          {t.browsersTitle}
        </h2>
        <label class="check">
          <input
            type="checkbox"
            checked={!!s.cleanup_on_exit}
            disabled={snap.busy || locked}
            onChange={(e) => void store.updateSettings({ cleanup_on_exit: (e.currentTarget as HTMLInputElement).checked })}
          />
          <span>{t.cleanupOnExit}</span>
        </label>
      </div>
      <div class="tiles">
        <BrowserTile kind="edge" name="Microsoft Edge" state={snap.edge} enabled={!!s.enable_edge} busy={snap.busy} />
        <BrowserTile kind="chrome" name="Google Chrome" state={snap.chrome} enabled={!!s.enable_chrome} busy={snap.busy} />
      </div>
    </section>
  );
}
