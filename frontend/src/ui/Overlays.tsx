import { useEffect, useRef } from 'preact/hooks';
import { usePageState, useStore } from '../store/context';
import { viewOf } from './common';
import { IconArrowUp, IconCheck, IconClose, IconUnplugged, IconWarning } from './icons';

export function UpdateOverlay({ dismissed, onDismiss }: { dismissed: boolean; onDismiss: () => void }) {
  const store = useStore();
  const st = usePageState();
  const { t, locked } = viewOf(st);
  const u = st.snapshot?.update;
  if (u?.available && !dismissed) {
    return (
      <div class="overlay banner" role="status" data-testid="update-banner">
        <IconArrowUp size={14} class="banner-icon" />
        <div class="banner-text">
          <div class="banner-title">
            {t.updateNewBanner}: v{u.latest_version}
          </div>
          {u.notes && (
            <div class="banner-notes" title={u.notes}>
              {u.notes}
            </div>
          )}
        </div>
        <button
          type="button"
          class="btn solid-warning xs"
          disabled={u.updating || locked}
          onClick={() => void store.applyUpdate()}
          data-testid="banner-install"
        >
          {u.updating ? `${u.progress ?? 0}%` : t.updateNowBtn}
        </button>
        <button type="button" class="btn ghost icon-btn xs" aria-label={t.dismissBanner} onClick={onDismiss}>
          <IconClose size={11} />
        </button>
      </div>
    );
  }
  if (st.updateNotice && !u?.available) {
    return (
      <div class="overlay notice" role="status" data-testid="update-notice">
        <IconCheck size={14} />
        <span class="grow">{st.updateNotice}</span>
        <button
          type="button"
          class="btn ghost icon-btn xs"
          aria-label={t.closeNotice}
          onClick={() => store.clearUpdateNotice()}
        >
          <IconClose size={11} />
        </button>
      </div>
    );
  }
  return null;
}

// The control the user last put the focus on, outside the error strip: a
// control that turned disabled meanwhile (the power button while it works)
// keeps its place here although the browser dropped its focus.
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    const el = e.target as HTMLElement | null;
    if (el && !el.closest?.('.error-strip')) lastFocused = el;
  });
}

// In view wherever the middle is scrolled. Closing it gives the focus back
// to the control that was in use when the error came.
export function ErrorStrip() {
  const store = useStore();
  const st = usePageState();
  const { t } = viewOf(st);
  const cameFrom = useRef<HTMLElement | null>(null);
  const shown = st.error !== null;
  useEffect(() => {
    if (shown) cameFrom.current = lastFocused;
  }, [shown]);
  if (!st.error) return null;
  const close = () => {
    const back = cameFrom.current;
    cameFrom.current = null;
    store.clearError();
    if (back && back.isConnected && !(back as HTMLButtonElement).disabled) back.focus();
    else document.querySelector<HTMLElement>('main.middle')?.focus();
  };
  return (
    <div class="error-strip" role="alert" data-testid="error-strip">
      <IconWarning size={14} />
      <span class="grow error-text">{st.error}</span>
      <button type="button" class="btn ghost icon-btn xs" aria-label={t.closeError} onClick={close}>
        <IconClose size={11} />
      </button>
    </div>
  );
}

// The program has stopped: said at once, and until it answers again.
export function OfflineStrip() {
  const st = usePageState();
  const { t, offline } = viewOf(st);
  if (!offline || !st.snapshot) return null;
  return (
    <div class="offline-strip" data-testid="offline">
      <IconUnplugged size={14} />
      <div class="grow">
        <div class="offline-title">{t.offlineTitle}</div>
        <div class="offline-hint">{t.offlineHint}</div>
      </div>
    </div>
  );
}
