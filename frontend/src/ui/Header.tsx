import logoUrl from '../assets/logo.svg';
import { isDesktopHost } from '../bridge';
import { langOf } from '../i18n';
import { usePageState, useStore } from '../store/context';
import { viewOf } from './common';
import { routeBadge, routeTooltip } from './derive';
import { IconMoon, IconSun, IconTray } from './icons';

export function Header() {
  const store = useStore();
  const st = usePageState();
  const { t, dark, locked, offline } = viewOf(st);
  const snap = st.snapshot;
  const lang = langOf(snap?.settings.language);
  const badge = routeBadge(snap, st.backend === 'up');
  const badgeText = badge === 'safe' ? t.rdpSafe : badge === 'alert' ? t.rdpAlert : t.rdpUnknown;
  const badgeTitle = badge === 'unknown' ? (offline ? t.offlineTitle : undefined) : routeTooltip(snap, t);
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
            <span class={`route-badge ${badge}`} title={badgeTitle} data-testid="route-badge">
              <span class={badge === 'safe' ? 'dot ok' : badge === 'alert' ? 'dot danger' : 'dot'} />
              {badgeText}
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
        <div class="segmented lang" role="group" aria-label={t.languageLabel}>
          {(['vi', 'en'] as const).map((l) => (
            <button
              type="button"
              key={l}
              lang={l}
              aria-label={l === 'vi' ? 'Tiếng Việt' : 'English'}
              class={lang === l ? 'seg selected' : 'seg'}
              aria-pressed={lang === l}
              disabled={locked}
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
          disabled={locked}
          onClick={() => void store.toggleTheme()}
        >
          {dark ? <IconSun size={15} /> : <IconMoon size={15} />}
        </button>
      </div>
    </header>
  );
}
