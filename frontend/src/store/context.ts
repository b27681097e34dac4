import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { PageState, PageStore } from './store';

export const StoreContext = createContext<PageStore | null>(null);

export function useStore(): PageStore {
  const s = useContext(StoreContext);
  if (!s) throw new Error('PageStore missing');
  return s;
}

// Redraws the calling component whenever the store changes.
export function usePageState(): PageState {
  const store = useStore();
  const [state, setState] = useState(store.getState());
  useEffect(() => {
    setState(store.getState());
    return store.subscribe(() => setState(store.getState()));
  }, [store]);
  return state;
}
