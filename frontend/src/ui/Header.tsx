import logoUrl from '../assets/logo.svg';
import { isDesktopHost } from '../bridge';
import { langOf } from '../i18n';
import { usePageState, useStore } from '../store/context';
import { viewOf } from './common';
import { routeSafe, routeTooltip } from './derive';
import { IconMoon, IconSun, IconTray } from './icons';

export function Header() {
  const store = useStore();
  const st = usePageState();
  const { t, dark } = viewOf(st);
  const snap = st.snapshot;
  const lang = langOf(snap?.settings.language);
  const safe = routeSafe(snap);
  return (
    <header class="header">
      <div class="brand">
        <img class="logo" src={logoUrl} width={28} height={28} alt="Orvantix Dovrelinth" />
        <div class="brand-text">
          <div class="title">
            Orvantix <span class="accent">Dovrelinth</span>
          </div>
          <div class="badges">
            <span class="badge mono">1.1.1.1</span>
            <span class={safe ? 'route-badge' : 'route-badge alert'} title={routeTooltip(snap, t)} data-testid="route-badge">
              <span class={safe ? 'dot ok' : 'dot danger'} />
              {safe ? t.rdpSafe : t.rdpAlert}
            </span>
          </div>
        </div>
      </div>
      <div class="header-actions">
        {isDesktopHost() && (
          <button type="button" class="btn ghost sm" title={t.hideTrayTitle} onClick={() => void store.hideToTray()}>
            <IconTray size={13} />
            <span>{t.hideTray}</span>
          </button>
        )}
        <div class="segmented lang" role="group" aria-label="Language">
          {(['vi', 'en'] as const).map((l) => (
            <button
              type="button"
              key={l}
              class={lang === l ? 'seg selected' : 'seg'}
              aria-pressed={lang === l}
              onClick={() => void store.setLanguage(l)}
            >
              {l.toUpperCase()}
            </button>
          ))}
        </div>
        <button
          type="button"
          class="btn ghost icon-btn"
          title={dark ? t.themeDark : t.themeLight}
          aria-label={dark ? t.themeDark : t.themeLight}
          data-testid="theme-button"
          onClick={() => void store.toggleTheme()}
        >
          {dark ? <IconSun size={15} /> : <IconMoon size={15} />}
        </button>
      </div>
    </header>
  );
}
