import { catalogue, langOf, siteHost, type Texts } from '../i18n';
import type { PageState } from '../store/store';

export interface View {
  t: Texts;
  dark: boolean;
  host: string;
  // Nothing can be asked of the program: it has not answered yet, or it is
  // gone. Every control that would call it is disabled.
  locked: boolean;
  offline: boolean;
}

export function viewOf(st: PageState): View {
  const s = st.snapshot?.settings;
  return {
    t: catalogue[langOf(s?.language)],
    dark: s?.theme === 'dark',
    host: siteHost(st.snapshot?.home_url),
    locked: st.backend !== 'up' || st.snapshot === null,
    offline: st.backend === 'down',
  };
}
