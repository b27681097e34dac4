import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { catalogue } from '../src/i18n';
import { PageStore } from '../src/store/store';
import type { RoutingRule, Snapshot } from '../src/types';
import { App } from '../src/ui/App';
import { SAVED_FLASH_MS } from '../src/ui/RoutingCard';
import { FakeBridge, flush, snapshot } from './helpers';

const t = catalogue.vi;
let bridge: FakeBridge;

const rule = (over: Partial<RoutingRule>): RoutingRule => ({
  id: 'r-1-aaaa',
  pattern: 'a.example',
  action: 'warp',
  proxy: '',
  enabled: true,
  ...over,
});

async function mount(snap: Snapshot) {
  bridge = new FakeBridge();
  bridge.current = snap;
  const store = new PageStore(bridge, { root: () => document.documentElement, clipboard: () => undefined });
  render(<App store={store} />);
  await act(flush);
}

const card = () => screen.getByTestId('routing-card');
const segment = (label: string) => within(card()).getByRole('button', { name: label });
const click = (el: Element) =>
  act(async () => {
    fireEvent.click(el);
    await flush();
  });
const type = (el: Element, value: string) =>
  act(() => {
    fireEvent.input(el, { target: { value } });
  });
const choose = (el: Element, value: string) =>
  act(() => {
    fireEvent.change(el, { target: { value } });
  });
const lastInput = () => bridge.updateSettings.mock.calls.at(-1)![0];

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('mode switching', () => {
  it('while disconnected saves the chosen mode at once with the stored lists', async () => {
    const stored = [rule({ id: 'r-1' }), rule({ id: 'r-2', pattern: 'b.example', enabled: false })];
    await mount(snapshot({ settings: { rules: stored, domains: ['d.example'], default_action: 'warp' } }));
    await click(segment(t.modeRules));
    expect(bridge.updateSettings).toHaveBeenCalledTimes(1);
    expect(lastInput()).toMatchObject({
      routing_mode: 'rules',
      rules: stored,
      domains: ['d.example'],
      default_action: 'warp',
    });
    expect(segment(t.modeRules).getAttribute('aria-pressed')).toBe('true');
  });

  it('while connected shows the panel but sends nothing until apply', async () => {
    await mount(snapshot({ active: true }));
    await click(segment(t.modeDomains));
    expect(bridge.updateSettings).not.toHaveBeenCalled();
    await type(screen.getByTestId('domains'), 'a.example');
    await click(screen.getByTestId('apply'));
    expect(lastInput()).toMatchObject({ routing_mode: 'domains', domains: ['a.example'] });
  });

  it('"all" is sent at once, also while connected', async () => {
    await mount(snapshot({ active: true, settings: { routing_mode: 'domains', domains: ['x.example'] } }));
    await click(segment(t.modeAll));
    expect(lastInput()).toMatchObject({ routing_mode: 'all', domains: ['x.example'] });
    expect(card().textContent).toContain(t.modeAllDesc);
  });

  it('disables the segments and apply while busy, but not add', async () => {
    await mount(snapshot({ busy: true, settings: { routing_mode: 'rules' } }));
    expect((segment(t.modeAll) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('apply') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('rule-add') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('domain list', () => {
  it('saves exactly the named domains and flashes saved', async () => {
    await mount(snapshot({ settings: { routing_mode: 'domains', domains: ['old.example'] } }));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const area = screen.getByTestId('domains') as HTMLTextAreaElement;
    expect(area.value).toBe('old.example');
    await type(area, 'a.example, b.example\n\n,');
    await click(screen.getByTestId('apply'));
    expect(lastInput()).toMatchObject({ routing_mode: 'domains', domains: ['a.example', 'b.example'] });
    expect(screen.getByTestId('apply').textContent).toBe(t.rulesSaved);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SAVED_FLASH_MS);
    });
    expect(screen.getByTestId('apply').textContent).toBe(t.btnApplyRules);
  });

  it('shows no flash when the back-end refuses, and refills from the re-read', async () => {
    await mount(snapshot({ settings: { routing_mode: 'domains', domains: ['old.example'] } }));
    bridge.updateSettings.mockRejectedValueOnce(new Error('tên miền không hợp lệ: "a b"'));
    await type(screen.getByTestId('domains'), 'a b');
    await click(screen.getByTestId('apply'));
    expect(screen.getByTestId('apply').textContent).toBe(t.btnApplyRules);
    expect(screen.getByTestId('error-strip').textContent).toContain('tên miền không hợp lệ');
    expect((screen.getByTestId('domains') as HTMLTextAreaElement).value).toBe('old.example');
  });
});

describe('rule list', () => {
  it('ignores an add without a pattern, or a proxy rule without an address', async () => {
    await mount(snapshot({ settings: { routing_mode: 'rules' } }));
    await type(screen.getByTestId('rule-pattern'), '   ');
    await click(screen.getByTestId('rule-add'));
    expect(card().textContent).toContain(t.rulesEmpty);
    await type(screen.getByTestId('rule-pattern'), 'p.example');
    await choose(screen.getByTestId('rule-action'), 'proxy');
    await click(screen.getByTestId('rule-add'));
    expect(card().textContent).toContain(t.rulesEmpty);
    expect((screen.getByTestId('rule-pattern') as HTMLInputElement).value).toBe('p.example');
  });

  it('adds, labels, disables and removes locally, then applies the whole list', async () => {
    await mount(snapshot({ settings: { routing_mode: 'rules' } }));
    await type(screen.getByTestId('rule-pattern'), ' p.example ');
    await choose(screen.getByTestId('rule-action'), 'proxy');
    await type(screen.getByTestId('rule-proxy'), '192.0.2.10:8080');
    await click(screen.getByTestId('rule-add'));
    await type(screen.getByTestId('rule-pattern'), 'd.example');
    await choose(screen.getByTestId('rule-action'), 'direct');
    await click(screen.getByTestId('rule-add'));
    await type(screen.getByTestId('rule-pattern'), 'gone.example');
    await click(screen.getByTestId('rule-add'));

    const rows = () => screen.getByTestId('rules').querySelectorAll('li');
    expect(rows()).toHaveLength(3);
    expect(rows()[0].textContent).toContain('192.0.2.10:8080');
    expect(rows()[1].textContent).toContain('Direct');
    expect((screen.getByTestId('rule-pattern') as HTMLInputElement).value).toBe('');
    expect((screen.getByTestId('rule-action') as HTMLSelectElement).value).toBe('direct');

    await click(screen.getByRole('button', { name: 'Remove gone.example' }));
    await click(within(rows()[1]).getByRole('checkbox'));
    expect(rows()[1].className).toContain('disabled');
    await choose(screen.getByTestId('default-action'), 'warp');
    expect(bridge.updateSettings).not.toHaveBeenCalled();

    await click(screen.getByTestId('apply'));
    const sent = lastInput();
    expect(sent.routing_mode).toBe('rules');
    expect(sent.default_action).toBe('warp');
    expect(sent.rules.map((r: RoutingRule) => [r.pattern, r.action, r.proxy, r.enabled])).toEqual([
      ['p.example', 'proxy', '192.0.2.10:8080', true],
      ['d.example', 'direct', '', false],
    ]);
    expect(sent.rules[0].id).toMatch(/^r-\d+-[0-9a-z]{4}$/);
  });

  it('drops an unapplied rule when a new snapshot arrives, keeping the new-rule fields', async () => {
    await mount(snapshot({ settings: { routing_mode: 'rules', rules: [rule({ pattern: 'kept.example' })] } }));
    await type(screen.getByTestId('rule-pattern'), 'new.example');
    await click(screen.getByTestId('rule-add'));
    await type(screen.getByTestId('rule-pattern'), 'draft.example');
    expect(screen.getByTestId('rules').querySelectorAll('li')).toHaveLength(2);
    await act(() => bridge.emit('state:updated', bridge.current));
    const rows = screen.getByTestId('rules').querySelectorAll('li');
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain('kept.example');
    expect((screen.getByTestId('rule-pattern') as HTMLInputElement).value).toBe('draft.example');
  });
});
