import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { formatProxyTarget, normalizeHostPattern, routingRefusal, ruleRefusal, type Refusal } from '../routing/check';
import { actionLabel, makeRule, parseDomains, type RuleAction } from '../routing/logic';
import { usePageState, useStore } from '../store/context';
import type { RoutingRule, Settings, Snapshot } from '../types';
import { viewOf } from './common';
import { IconCheck, IconChevronDown, IconClose, IconPlus, IconWarning } from './icons';

export const SAVED_FLASH_MS = 1600;

type Mode = 'all' | 'domains' | 'rules';

function modeOf(v: string | undefined): Mode {
  return v === 'domains' || v === 'rules' ? v : 'all';
}

// What the settings hold, in the editor's terms.
interface Stored {
  mode: Mode;
  domainText: string;
  rules: RoutingRule[];
  defaultAction: string;
}

function storedOf(s: Settings): Stored {
  return {
    mode: modeOf(s.routing_mode),
    domainText: (s.domains ?? []).join('\n'),
    rules: s.rules ?? [],
    defaultAction: s.default_action || 'direct',
  };
}

const sameRules = (a: RoutingRule[], b: RoutingRule[]) => a === b || JSON.stringify(a) === JSON.stringify(b);

// Where a refusal is shown: under the field it is about.
type RefusalAt = 'domains' | 'pattern' | 'proxy' | 'rules';

function Refused({ id, text }: { id: string; text: string }) {
  return (
    <div class="refusal" id={id} data-testid={id}>
      <IconWarning size={12} />
      <span>{text}</span>
    </div>
  );
}

// The rule list shows two rows; when more lie below, a fade and the number
// of rows out of sight say so.
function useRowsBelow(deps: unknown[]) {
  const ref = useRef<HTMLUListElement>(null);
  const [below, setBelow] = useState(0);
  const measure = () => {
    const el = ref.current;
    if (!el) return setBelow(0);
    const rest = el.scrollHeight - el.scrollTop - el.clientHeight;
    const row = el.firstElementChild?.getBoundingClientRect().height || 30;
    setBelow(rest > 1 ? Math.ceil(rest / row - 0.05) : 0);
  };
  useLayoutEffect(measure, deps);
  return { ref, below, measure };
}

export function RoutingCard({ snap }: { snap: Snapshot }) {
  const store = useStore();
  const st = usePageState();
  const { t, locked } = viewOf(st);
  const s = snap.settings;

  // The settings the editor was last filled from; what differs from them is
  // the user's unsaved edit, kept until it is applied or discarded.
  const [base, setBase] = useState<Stored>(() => storedOf(s));
  const [mode, setMode] = useState<Mode>(base.mode);
  const [domainText, setDomainText] = useState(base.domainText);
  const [rules, setRules] = useState<RoutingRule[]>(base.rules);
  const [defaultAction, setDefaultAction] = useState(base.defaultAction);
  const [pattern, setPattern] = useState('');
  const [action, setAction] = useState<RuleAction>('warp');
  const [proxy, setProxy] = useState('');
  const [saved, setSaved] = useState(false);
  const [refusal, setRefusal] = useState<{ at: RefusalAt; why: Refusal } | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Every applied snapshot refills what the user has not changed; an
  // unsaved edit stays as typed.
  useEffect(() => {
    const cur = st.snapshot?.settings;
    if (!cur) return;
    const prev = base;
    const next = storedOf(cur);
    setBase(next);
    setMode((m) => (m === prev.mode ? next.mode : m));
    setDomainText((d) => (d === prev.domainText ? next.domainText : d));
    setRules((r) => (sameRules(r, prev.rules) ? next.rules : r));
    setDefaultAction((a) => (a === prev.defaultAction ? next.defaultAction : a));
  }, [st.snapshotSeq]);

  useEffect(
    () => () => {
      if (flashTimer.current) clearTimeout(flashTimer.current);
    },
    [],
  );

  const dirty =
    mode !== base.mode ||
    domainText !== base.domainText ||
    !sameRules(rules, base.rules) ||
    defaultAction !== base.defaultAction;

  const flash = () => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
    setSaved(true);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      setSaved(false);
    }, SAVED_FLASH_MS);
  };

  // After a successful apply the editor shows the settings as stored (the
  // domain text as the list it became), with nothing left unsaved.
  const adoptStored = () => {
    const cur = store.getState().snapshot?.settings;
    if (!cur) return;
    const next = storedOf(cur);
    setBase(next);
    setMode(next.mode);
    setDomainText(next.domainText);
    setRules(next.rules);
    setDefaultAction(next.defaultAction);
  };

  const discard = () => {
    setMode(base.mode);
    setDomainText(base.domainText);
    setRules(base.rules);
    setDefaultAction(base.defaultAction);
    setRefusal(null);
  };

  const choose = async (m: Mode) => {
    setMode(m);
    setRefusal(null);
    if (m === 'all') {
      // Nothing of the other panels is sent with "all": their edits go.
      setDomainText(base.domainText);
      setRules(base.rules);
      setDefaultAction(base.defaultAction);
      if (await store.updateSettings({ routing_mode: 'all' })) flash();
    } else if (!snap.active && !routingRefusal(m, s.domains ?? [], s.rules ?? [])) {
      // Saved at once only when Connect could use it: a mode whose stored
      // list is empty or refused waits for its apply button, like an edit.
      await store.updateSettings({ routing_mode: m });
    }
  };

  const applyDomains = async () => {
    const domains = parseDomains(domainText);
    const why = routingRefusal('domains', domains, []);
    if (why) return setRefusal({ at: 'domains', why });
    setRefusal(null);
    if (await store.updateSettings({ routing_mode: 'domains', domains })) {
      adoptStored();
      flash();
    }
  };

  const applyRules = async () => {
    const why = routingRefusal('rules', [], rules);
    if (why) return setRefusal({ at: 'rules', why });
    setRefusal(null);
    if (await store.updateSettings({ routing_mode: 'rules', rules, default_action: defaultAction })) {
      adoptStored();
      flash();
    }
  };

  const addRule = () => {
    const r = makeRule(pattern, action, proxy);
    if (!r) return;
    const host = normalizeHostPattern(r.pattern);
    if (!host.ok) return setRefusal({ at: 'pattern', why: host.refusal });
    if (r.action === 'proxy') {
      const target = formatProxyTarget(r.proxy ?? '');
      if (!target.ok) return setRefusal({ at: 'proxy', why: target.refusal });
    }
    setRefusal(null);
    setRules([...rules, r]);
    setPattern('');
    setProxy('');
  };

  const refusedAt = (at: RefusalAt) => (refusal?.at === at ? t.refusal(refusal.why) : null);
  const fieldProps = (at: RefusalAt) =>
    refusal?.at === at ? { 'aria-invalid': true, 'aria-describedby': `refusal-${at}` } : { 'aria-invalid': false };
  const clearAt = (at: RefusalAt) => {
    if (refusal?.at === at) setRefusal(null);
  };

  const list = useRowsBelow([rules, mode]);

  const applyRow = (onClick: () => void) => (
    <span class="row apply-group">
      {dirty && (
        <button type="button" class="btn ghost sm" onClick={discard} data-testid="discard">
          {t.discardEdits}
        </button>
      )}
      <button type="button" class="btn primary sm" disabled={snap.busy || locked} onClick={onClick} data-testid="apply">
        {saved ? (
          <>
            <IconCheck size={12} />
            <span>{t.rulesSaved}</span>
          </>
        ) : (
          <span>{t.btnApplyRules}</span>
        )}
      </button>
    </span>
  );

  const segments: [Mode, string][] = [
    ['all', t.modeAll],
    ['domains', t.modeDomains],
    ['rules', t.modeRules],
  ];

  const domainsRefusal = refusedAt('domains');
  const patternRefusal = refusedAt('pattern');
  const proxyRefusal = refusedAt('proxy');
  const rulesRefusal = refusedAt('rules');

  return (
    <section class="card" data-testid="routing-card" aria-labelledby="routing-title">
      <div class="card-head">
        <h2 class="card-title" id="routing-title">
          {t.routingTitle}
        </h2>
      </div>
      <div class="segmented wide" role="group" aria-label={t.routingTitle}>
        {segments.map(([m, label]) => (
          <button
            type="button"
            key={m}
            class={mode === m ? 'seg selected' : 'seg'}
            aria-pressed={mode === m}
            disabled={snap.busy || locked}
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
            rows={3}
            placeholder={t.domainsPlaceholder}
            aria-label={t.domainsLabel}
            value={domainText}
            onInput={(e) => {
              setDomainText((e.currentTarget as HTMLTextAreaElement).value);
              clearAt('domains');
            }}
            data-testid="domains"
            {...fieldProps('domains')}
          />
          {domainsRefusal && <Refused id="refusal-domains" text={domainsRefusal} />}
          <div class="row wrap">
            <span class="help grow">{t.domainsHelp}</span>
            {applyRow(() => void applyDomains())}
          </div>
        </div>
      )}

      {mode === 'rules' && (
        <div class="panel-body">
          <div class="row wrap">
            <input
              class="field mono selectable grow"
              type="text"
              placeholder={t.rulesPatternPlaceholder}
              aria-label={t.patternLabel}
              value={pattern}
              onInput={(e) => {
                setPattern((e.currentTarget as HTMLInputElement).value);
                clearAt('pattern');
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') addRule();
              }}
              data-testid="rule-pattern"
              {...fieldProps('pattern')}
            />
            <div class="row">
              <select
                class="field"
                value={action}
                aria-label={t.actionLabel}
                onChange={(e) => {
                  setAction((e.currentTarget as HTMLSelectElement).value as RuleAction);
                  clearAt('proxy');
                }}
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
          </div>
          {patternRefusal && <Refused id="refusal-pattern" text={patternRefusal} />}
          {action === 'proxy' && (
            <input
              class="field mono selectable"
              type="text"
              placeholder={t.rulesProxyPlaceholder}
              aria-label={t.proxyLabel}
              value={proxy}
              onInput={(e) => {
                setProxy((e.currentTarget as HTMLInputElement).value);
                clearAt('proxy');
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') addRule();
              }}
              data-testid="rule-proxy"
              {...fieldProps('proxy')}
            />
          )}
          {proxyRefusal && <Refused id="refusal-proxy" text={proxyRefusal} />}
          {rules.length === 0 ? (
            <div class="rules-empty">{t.rulesEmpty}</div>
          ) : (
            <div class={list.below > 0 ? 'rules-box more' : 'rules-box'}>
              <ul class="rules" data-testid="rules" ref={list.ref} onScroll={list.measure}>
                {rules.map((r, i) => {
                  const why = ruleRefusal(r);
                  const whyText = why ? t.refusal(why) : '';
                  const shown = actionLabel(r);
                  return (
                    <li key={r.id || i} class={`rule${r.enabled ? '' : ' disabled'}${why ? ' invalid' : ''}`}>
                      <input
                        type="checkbox"
                        checked={r.enabled}
                        aria-label={t.useRule(r.pattern)}
                        onChange={() => {
                          setRules(rules.map((x, j) => (j === i ? { ...x, enabled: !x.enabled } : x)));
                          clearAt('rules');
                        }}
                      />
                      {why && (
                        <span class="rule-warn" title={whyText}>
                          <IconWarning size={11} />
                          <span class="visually-hidden">{whyText}</span>
                        </span>
                      )}
                      <span class="rule-pattern mono selectable" title={why ? whyText : r.pattern}>
                        {r.pattern}
                      </span>
                      <span class={`rule-action ${r.action}`} title={shown}>
                        {shown}
                      </span>
                      <button
                        type="button"
                        class="btn ghost icon-btn xs"
                        aria-label={t.removeRule(r.pattern)}
                        onClick={() => {
                          setRules(rules.filter((_, j) => j !== i));
                          clearAt('rules');
                        }}
                      >
                        <IconClose size={11} />
                      </button>
                    </li>
                  );
                })}
              </ul>
              {list.below > 0 && (
                <div class="rules-more mono" aria-hidden="true" data-testid="rules-more">
                  <IconChevronDown size={11} />+{list.below}
                </div>
              )}
            </div>
          )}
          {rulesRefusal && <Refused id="refusal-rules" text={rulesRefusal} />}
          <div class="row wrap">
            <label class="row default-action">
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
            </label>
            <span class="grow" />
            {applyRow(() => void applyRules())}
          </div>
        </div>
      )}
    </section>
  );
}
