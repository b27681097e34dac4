import { useEffect, useState } from 'preact/hooks';
import { isDesktopHost } from '../bridge';
import { StoreContext, usePageState, useStore } from '../store/context';
import type { PageStore } from '../store/store';
import { BrowsersCard } from './BrowsersCard';
import { viewOf } from './common';
import { ConnectionCard } from './ConnectionCard';
import { compactMode, statusSentence } from './derive';
import { Footer } from './Footer';
import { Header } from './Header';
import { IconUnplugged } from './icons';
import { LogPanel } from './LogPanel';
import { ErrorStrip, OfflineStrip, UpdateOverlay } from './Overlays';
import { RoutingCard } from './RoutingCard';

function useCompact(): boolean {
  const calc = () => compactMode(isDesktopHost(), window.location.search, window.innerWidth);
  const [compact, setCompact] = useState(calc);
  useEffect(() => {
    const onResize = () => setCompact(calc());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return compact;
}

function Window() {
  const store = useStore();
  const st = usePageState();
  const { t, offline } = viewOf(st);
  const compact = useCompact();
  const [logOpen, setLogOpen] = useState(false);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const snap = st.snapshot;
  const bannerShown = !!snap?.update?.available && !bannerDismissed;
  const noticeShown = !!st.updateNotice && !snap?.update?.available;

  // Escape closes the topmost overlay: the log panel, then the banner or
  // the notice.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (logOpen) setLogOpen(false);
      else if (bannerShown) setBannerDismissed(true);
      else if (noticeShown) store.clearUpdateNotice();
      else return;
      e.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [logOpen, bannerShown, noticeShown, store]);

  return (
    <div class={compact ? 'frame compact' : 'frame panel'} data-testid="frame">
      <div class="window">
        <Header />
        <UpdateOverlay dismissed={bannerDismissed} onDismiss={() => setBannerDismissed(true)} />
        <div class="middle-wrap">
        <main class={offline ? 'middle stale' : 'middle'} tabIndex={-1}>
          <div class="sticky-strips">
            <OfflineStrip />
            <ErrorStrip />
          </div>
          {snap ? (
            <>
              <ConnectionCard snap={snap} />
              <RoutingCard snap={snap} />
              <BrowsersCard snap={snap} />
            </>
          ) : offline ? (
            <section class="card loading offline" data-testid="loading">
              <IconUnplugged size={18} />
              <div>
                <div class="offline-title">{t.offlineTitle}</div>
                <div class="offline-hint">{t.offlineHint}</div>
              </div>
            </section>
          ) : (
            <section class="card loading" data-testid="loading">
              <span class="spinner" />
              <span>{t.loadingApp}</span>
            </section>
          )}
        </main>
        {/* Over the middle only: however tall the footer grows, it stays clear. */}
        {logOpen && <LogPanel onClose={() => setLogOpen(false)} />}
        </div>
        <Footer
          logOpen={logOpen}
          onToggleLog={() => setLogOpen(!logOpen)}
          onUndismissBanner={() => setBannerDismissed(false)}
        />
        <div class="visually-hidden" role="status" aria-live="polite" data-testid="live">
          {statusSentence(snap, st.backend, t)}
        </div>
      </div>
    </div>
  );
}

export function App({ store }: { store: PageStore }) {
  useEffect(() => store.start(), [store]);
  return (
    <StoreContext.Provider value={store}>
      <Window />
    </StoreContext.Provider>
  );
}
