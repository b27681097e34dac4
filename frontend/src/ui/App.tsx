import { useEffect, useState } from 'preact/hooks';
import { isDesktopHost } from '../bridge';
import { StoreContext, usePageState } from '../store/context';
import type { PageStore } from '../store/store';
import { BrowsersCard } from './BrowsersCard';
import { viewOf } from './common';
import { ConnectionCard } from './ConnectionCard';
import { compactMode } from './derive';
import { Footer } from './Footer';
import { Header } from './Header';
import { LogPanel } from './LogPanel';
import { ErrorStrip, UpdateOverlay } from './Overlays';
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
  const st = usePageState();
  const { t } = viewOf(st);
  const compact = useCompact();
  const [logOpen, setLogOpen] = useState(false);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const snap = st.snapshot;
  return (
    <div class={compact ? 'frame compact' : 'frame panel'} data-testid="frame">
      <div class="window">
        <Header />
        <UpdateOverlay dismissed={bannerDismissed} onDismiss={() => setBannerDismissed(true)} />
        <main class="middle">
          <ErrorStrip />
          {snap ? (
            <>
              <ConnectionCard snap={snap} />
              <RoutingCard snap={snap} />
              <BrowsersCard snap={snap} />
            </>
          ) : (
            <section class="card loading" data-testid="loading">
              <span class="spinner" />
              <span>{t.loadingApp}</span>
            </section>
          )}
        </main>
        {logOpen && <LogPanel onClose={() => setLogOpen(false)} />}
        <Footer
          logOpen={logOpen}
          onToggleLog={() => setLogOpen(!logOpen)}
          onUndismissBanner={() => setBannerDismissed(false)}
        />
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
