import { catalogue, langOf, siteHost, type Texts } from '../i18n';
import type { PageState } from '../store/store';

export interface View {
  t: Texts;
  dark: boolean;
  host: string;
}

export function viewOf(st: PageState): View {
  const s = st.snapshot?.settings;
  return { t: catalogue[langOf(s?.language)], dark: s?.theme === 'dark', host: siteHost(st.snapshot?.home_url) };
}
