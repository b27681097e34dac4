import { useEffect, useRef, useState } from 'preact/hooks';
import { actionLabel, makeRule, parseDomains, type RuleAction } from '../routing/logic';
import { usePageState, useStore } from '../store/context';
import type { RoutingRule, Snapshot } from '../types';
import { viewOf } from './common';
import { IconCheck, IconClose, IconPlus } from './icons';

export const SAVED_FLASH_MS = 1600;

type Mode = 'all' | 'domains' | 'rules';

function modeOf(v: string | undefined): Mode {
  return v === 'domains' || v === 'rules' ? v : 'all';
}

export function RoutingCard({ snap }: { snap: Snapshot }) {
  const store = useStore();
  const st = usePageState();
  const { t } = viewOf(st);
  const s = snap.settings;

  const [mode, setMode] = useState<Mode>(modeOf(s.routing_mode));
  const [domainText, setDomainText] = useState((s.domains ?? []).join('\n'));
  const [rules, setRules] = useState<RoutingRule[]>(s.rules ?? []);
  const [defaultAction, setDefaultAction] = useState(s.default_action || 'direct');
  const [pattern, setPattern] = useState('');
  const [action, setAction] = useState<RuleAction>('warp');
  const [proxy, setProxy] = useState('');
  const [saved, setSaved] = useState(false);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Every applied snapshot refills the editor; unapplied edits are dropped,
  // the new-rule fields are kept.
  useEffect(() => {
    const cur = st.snapshot?.settings;
    if (!cur) return;
    setMode(modeOf(cur.routing_mode));
    setDomainText((cur.domains ?? []).join('\n'));
    setRules(cur.rules ?? []);
    setDefaultAction(cur.default_action || 'direct');
  }, [st.snapshotSeq]);

  useEffect(
    () => () => {
      if (flashTimer.current) clearTimeout(flashTimer.current);
    },
    [],
  );

  const flash = () => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
    setSaved(true);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      setSaved(false);
    }, SAVED_FLASH_MS);
  };

  const choose = async (m: Mode) => {
    setMode(m);
    if (m === 'all') {
      if (await store.updateSettings({ routing_mode: 'all' })) flash();
    } else if (!snap.active) {
      await store.updateSettings({ routing_mode: m });
    }
  };

  const applyDomains = async () => {
    if (await store.updateSettings({ routing_mode: 'domains', domains: parseDomains(domainText) })) flash();
  };

  const applyRules = async () => {
    if (await store.updateSettings({ routing_mode: 'rules', rules, default_action: defaultAction })) flash();
  };

  const addRule = () => {
    const r = makeRule(pattern, action, proxy);
    if (!r) return;
    setRules([...rules, r]);
    setPattern('');
    setProxy('');
  };

  const applyButton = (onClick: () => void) => (
    <button type="button" class="btn primary sm" disabled={snap.busy} onClick={onClick} data-testid="apply">
      {saved ? (
        <>
          <IconCheck size={12} />
          <span>{t.rulesSaved}</span>
        </>
      ) : (
        <span>{t.btnApplyRules}</span>
      )}
    </button>
  );

  const segments: [Mode, string][] = [
    ['all', t.modeAll],
    ['domains', t.modeDomains],
    ['rules', t.modeRules],
  ];

  return (
    <section class="card" data-testid="routing-card">
      <div class="card-head">
        <h2 class="card-title">{t.routingTitle}</h2>
      </div>
      <div class="segmented wide" role="group" aria-label={t.routingTitle}>
        {segments.map(([m, label]) => (
          <button
            type="button"
            key={m}
            class={mode === m ? 'seg selected' : 'seg'}
            aria-pressed={mode === m}
            disabled={snap.busy}
            onClick={() => void choose(m)}
          >
            {label}
          </button>
        ))}
      </div>

      {mode === 'all' && <p class="help">{t.modeAllDesc}</p>}

      {mode === 'domains' && (
        <div class="panel-body">
          <textarea
            class="field mono selectable"
            rows={2}
            placeholder={t.domainsPlaceholder}
            value={domainText}
            onInput={(e) => setDomainText((e.currentTarget as HTMLTextAreaElement).value)}
            data-testid="domains"
          />
          <div class="row">
            <span class="help grow">{t.domainsHelp}</span>
            {applyButton(() => void applyDomains())}
          </div>
        </div>
      )}

      {mode === 'rules' && (
        <div class="panel-body">
          <div class="row">
            <input
              class="field mono selectable grow"
              type="text"
              placeholder={t.rulesPatternPlaceholder}
              value={pattern}
              onInput={(e) => setPattern((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') addRule();
              }}
              data-testid="rule-pattern"
            />
            <select
              class="field"
              value={action}
              onChange={(e) => setAction((e.currentTarget as HTMLSelectElement).value as RuleAction)}
              data-testid="rule-action"
            >
              <option value="warp">{t.actionWarp}</option>
              <option value="direct">{t.actionDirect}</option>
              <option value="proxy">{t.actionProxy}</option>
            </select>
            <button type="button" class="btn soft sm" onClick={addRule} data-testid="rule-add">
              <IconPlus size={12} />
              <span>{t.rulesAdd}</span>
            </button>
          </div>
          {action === 'proxy' && (
            <input
              class="field mono selectable"
              type="text"
              placeholder={t.rulesProxyPlaceholder}
              value={proxy}
              onInput={(e) => setProxy((e.currentTarget as HTMLInputElement).value)}
              data-testid="rule-proxy"
            />
          )}
          {rules.length === 0 ? (
            <div class="rules-empty">{t.rulesEmpty}</div>
          ) : (
            <ul class="rules" data-testid="rules">
              {rules.map((r, i) => (
                <li key={r.id || i} class={r.enabled ? 'rule' : 'rule disabled'}>
                  <input
                    type="checkbox"
                    checked={r.enabled}
                    aria-label={r.pattern}
                    onChange={() => setRules(rules.map((x, j) => (j === i ? { ...x, enabled: !x.enabled } : x)))}
                  />
                  <span class="rule-pattern mono selectable" title={r.pattern}>
                    {r.pattern}
                  </span>
                  <span class={`rule-action ${r.action}`}>{actionLabel(r)}</span>
                  <button
                    type="button"
                    class="btn ghost icon-btn xs"
                    aria-label={`Remove ${r.pattern}`}
                    onClick={() => setRules(rules.filter((_, j) => j !== i))}
                  >
                    <IconClose size={11} />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div class="row">
            <span class="help">{t.rulesDefaultLabel}</span>
            <select
              class="field"
              value={defaultAction}
              onChange={(e) => setDefaultAction((e.currentTarget as HTMLSelectElement).value)}
              data-testid="default-action"
            >
              <option value="direct">{t.actionDirect}</option>
              <option value="warp">{t.actionWarp}</option>
            </select>
            <span class="grow" />
            {applyButton(() => void applyRules())}
          </div>
        </div>
      )}
    </section>
  );
}
