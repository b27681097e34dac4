import { usePageState, useStore } from '../store/context';
import { viewOf } from './common';
import { IconArrowUp, IconCheck, IconClose, IconWarning } from './icons';

export function UpdateOverlay({ dismissed, onDismiss }: { dismissed: boolean; onDismiss: () => void }) {
  const store = useStore();
  const st = usePageState();
  const { t } = viewOf(st);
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
          disabled={u.updating}
          onClick={() => void store.applyUpdate()}
          data-testid="banner-install"
        >
          {u.updating ? `${u.progress ?? 0}%` : t.updateNowBtn}
        </button>
        <button type="button" class="btn ghost icon-btn xs" aria-label="Dismiss update banner" onClick={onDismiss}>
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
          aria-label="Close update notice"
          onClick={() => store.clearUpdateNotice()}
        >
          <IconClose size={11} />
        </button>
      </div>
    );
  }
  return null;
}

export function ErrorStrip() {
  const store = useStore();
  const st = usePageState();
  if (!st.error) return null;
  return (
    <div class="error-strip" role="alert" data-testid="error-strip">
      <IconWarning size={14} />
      <span class="grow error-text">{st.error}</span>
      <button type="button" class="btn ghost icon-btn xs" aria-label="Close error" onClick={() => store.clearError()}>
        <IconClose size={11} />
      </button>
    </div>
  );
}
