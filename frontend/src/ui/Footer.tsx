import { usePageState, useStore } from '../store/context';
import { viewOf } from './common';
import { APP_VERSION, updateButtonView } from './derive';
import { IconArrowUp, IconExternal, IconLoader, IconTerminal } from './icons';

interface Props {
  logOpen: boolean;
  onToggleLog: () => void;
  onUndismissBanner: () => void;
}

export function Footer({ logOpen, onToggleLog, onUndismissBanner }: Props) {
  const store = useStore();
  const st = usePageState();
  const { t, host, locked } = viewOf(st);
  const snap = st.snapshot;
  const ub = updateButtonView(snap, t, host);
  const onUpdate = () => {
    onUndismissBanner();
    if (snap?.update?.available) void store.applyUpdate();
    else void store.checkForUpdate();
  };
  return (
    <footer class="footer">
      <div class="footer-row">
        <span class="support">{t.supportText(host)}</span>
        <button type="button" class="btn link xs" disabled={locked} onClick={() => void store.openOrvantix()}>
          <span>{t.supportBtn(host)}</span>
          <IconExternal size={10} />
        </button>
      </div>
      <div class="footer-row">
        <span class="build">
          {/* The role is the program's to tell; none is claimed before it answers. */}
          Dovrelinth · {snap ? `${snap.elevated ? t.roleAdmin : t.roleUser} · ` : ''}v{snap?.version ?? APP_VERSION}
        </span>
        <div class="footer-actions">
          <button
            type="button"
            class={`btn update ${ub.tone} xs`}
            title={ub.title}
            disabled={ub.disabled || locked}
            onClick={onUpdate}
            data-testid="update-button"
          >
            {ub.spinning ? <IconLoader size={11} class="spin" /> : <IconArrowUp size={11} />}
            <span>{ub.caption}</span>
          </button>
          <button
            type="button"
            class={logOpen ? 'btn soft xs selected' : 'btn soft xs'}
            aria-pressed={logOpen}
            aria-label={t.logButton(st.logs.length)}
            onClick={onToggleLog}
            data-testid="log-button"
          >
            <IconTerminal size={11} />
            <span class="mono">{st.logs.length}</span>
          </button>
        </div>
      </div>
    </footer>
  );
}
