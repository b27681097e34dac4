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
    // Saved: the text shows the stored list, and nothing is left unsaved.
    expect(area.value).toBe('a.example\nb.example');
    expect(screen.queryByTestId('discard')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SAVED_FLASH_MS);
    });
    expect(screen.getByTestId('apply').textContent).toBe(t.btnApplyRules);
  });

  it('refuses a list Connect would refuse, next to the field, and sends nothing', async () => {
    await mount(snapshot({ settings: { routing_mode: 'domains', domains: ['old.example'] } }));
    const area = screen.getByTestId('domains') as HTMLTextAreaElement;
    await type(area, 'good.example\nnot a domain!!');
    await click(screen.getByTestId('apply'));
    expect(bridge.updateSettings).not.toHaveBeenCalled();
    expect(screen.getByTestId('refusal-domains').textContent).toBe('tên miền không hợp lệ: "not a domain!!"');
    expect(area.getAttribute('aria-invalid')).toBe('true');
    expect(area.getAttribute('aria-describedby')).toBe('refusal-domains');
    expect(screen.getByTestId('apply').textContent).toBe(t.btnApplyRules);
    expect(area.value).toBe('good.example\nnot a domain!!');
    // An empty list is refused too; typing clears the refusal.
    await type(area, ' , ');
    expect(screen.queryByTestId('refusal-domains')).toBeNull();
    await click(screen.getByTestId('apply'));
    expect(screen.getByTestId('refusal-domains').textContent).toBe(
      'hãy nhập ít nhất 1 link hoặc tên miền cho chế độ Theo link',
    );
    expect(bridge.updateSettings).not.toHaveBeenCalled();
  });

  it('says the refusal in English when the page is English', async () => {
    await mount(snapshot({ settings: { language: 'en', routing_mode: 'domains' } }));
    await type(screen.getByTestId('domains'), 'not a domain!!');
    await click(screen.getByTestId('apply'));
    expect(screen.getByTestId('refusal-domains').textContent).toBe('Invalid domain: "not a domain!!"');
  });

  it('shows no flash when the back-end refuses, and keeps what was typed', async () => {
    await mount(snapshot({ settings: { routing_mode: 'domains', domains: ['old.example'] } }));
    bridge.updateSettings.mockRejectedValueOnce(new Error('đang xử lý tác vụ khác, vui lòng đợi'));
    await type(screen.getByTestId('domains'), 'a.example');
    await click(screen.getByTestId('apply'));
    expect(screen.getByTestId('apply').textContent).toBe(t.btnApplyRules);
    expect(screen.getByTestId('error-strip').textContent).toContain('đang xử lý tác vụ khác');
    expect((screen.getByTestId('domains') as HTMLTextAreaElement).value).toBe('a.example');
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

    await click(screen.getByRole('button', { name: t.removeRule('gone.example') }));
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

  it('keeps an unapplied rule when a new snapshot arrives, until it is discarded', async () => {
    await mount(snapshot({ settings: { routing_mode: 'rules', rules: [rule({ pattern: 'kept.example' })] } }));
    expect(screen.queryByTestId('discard')).toBeNull();
    await type(screen.getByTestId('rule-pattern'), 'new.example');
    await click(screen.getByTestId('rule-add'));
    await type(screen.getByTestId('rule-pattern'), 'draft.example');
    const rows = () => screen.getByTestId('rules').querySelectorAll('li');
    expect(rows()).toHaveLength(2);
    // A theme change elsewhere, the user's own Check: the edit stays.
    await act(() => bridge.emit('state:updated', snapshot({ settings: { ...bridge.current.settings, theme: 'dark' } })));
    expect(rows()).toHaveLength(2);
    expect(rows()[1].textContent).toContain('new.example');
    expect((screen.getByTestId('rule-pattern') as HTMLInputElement).value).toBe('draft.example');
    await click(screen.getByTestId('discard'));
    expect(rows()).toHaveLength(1);
    expect(rows()[0].textContent).toContain('kept.example');
    expect(screen.queryByTestId('discard')).toBeNull();
  });

  it('follows the stored settings where nothing was edited', async () => {
    await mount(snapshot({ settings: { routing_mode: 'rules', rules: [rule({ pattern: 'kept.example' })] } }));
    await choose(screen.getByTestId('default-action'), 'warp');
    await act(() =>
      bridge.emit(
        'state:updated',
        snapshot({ settings: { routing_mode: 'rules', rules: [rule({ pattern: 'from-tray.example' })] } }),
      ),
    );
    expect(screen.getByTestId('rules').textContent).toContain('from-tray.example');
    expect((screen.getByTestId('default-action') as HTMLSelectElement).value).toBe('warp');
  });

  it('refuses to add a rule Connect would refuse, next to its field', async () => {
    await mount(snapshot({ settings: { routing_mode: 'rules' } }));
    const pattern = screen.getByTestId('rule-pattern');
    await type(pattern, 'not a domain!!');
    await click(screen.getByTestId('rule-add'));
    expect(screen.getByTestId('refusal-pattern').textContent).toBe('tên miền không hợp lệ: "not a domain!!"');
    expect(pattern.getAttribute('aria-invalid')).toBe('true');
    expect(card().textContent).toContain(t.rulesEmpty);

    await type(pattern, 'bank.example');
    expect(screen.queryByTestId('refusal-pattern')).toBeNull();
    await choose(screen.getByTestId('rule-action'), 'proxy');
    await type(screen.getByTestId('rule-proxy'), 'ftp://10.0.0.1:21');
    await click(screen.getByTestId('rule-add'));
    expect(screen.getByTestId('refusal-proxy').textContent).toBe(
      'giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://',
    );
    expect(card().textContent).toContain(t.rulesEmpty);
    await type(screen.getByTestId('rule-proxy'), 'socks5://user:secret@10.0.0.5:1080');
    await click(screen.getByTestId('rule-add'));
    const row = screen.getByTestId('rules').querySelector('li')!;
    // The password is never shown in the list.
    expect(row.textContent).toContain('socks5://user:•••@10.0.0.5:1080');
    expect(row.innerHTML).not.toContain('secret');
    expect(bridge.updateSettings).not.toHaveBeenCalled();
  });

  it('marks stored rules Connect would refuse and does not apply them', async () => {
    const stored = [
      rule({ id: 'r-1', pattern: 'ok.example' }),
      rule({ id: 'r-2', pattern: 'bank.example', action: 'proxy', proxy: 'ftp://10.0.0.1:21' }),
      rule({ id: 'r-3', pattern: 'off!!', enabled: false }),
    ];
    await mount(snapshot({ settings: { routing_mode: 'rules', rules: stored } }));
    const rows = screen.getByTestId('rules').querySelectorAll('li');
    expect([...rows].map((r) => r.classList.contains('invalid'))).toEqual([false, true, false]);
    expect(rows[1].textContent).toContain('luật "bank.example": giao thức proxy không hỗ trợ (ftp)');
    await click(screen.getByTestId('apply'));
    expect(bridge.updateSettings).not.toHaveBeenCalled();
    expect(screen.getByTestId('refusal-rules').textContent).toBe(
      'luật "bank.example": giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://',
    );
    await click(within(rows[1]).getByRole('checkbox'));
    await click(screen.getByTestId('apply'));
    expect(lastInput().rules.map((r: RoutingRule) => r.enabled)).toEqual([true, false, false]);
    expect(screen.getByTestId('apply').textContent).toBe(t.rulesSaved);
  });
});
