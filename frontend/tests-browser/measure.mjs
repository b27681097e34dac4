// Measurements taken inside the page: what the user can read and reach.
// Each returns plain data for the test to judge.

// Every piece of text on screen with its rendered colour, the colour behind
// it (backgrounds composited up the tree), and the contrast ratio between
// the two. Disabled and dimmed controls are left out (they are not meant to
// be read as active), as are text under gradients and hidden labels.
export function textContrasts(page) {
  return page.evaluate(async () => {
    // A colour read at the start of a transition is the old one: let every
    // running transition (not the endless spinners) reach its end first.
    await Promise.all(
      document
        .getAnimations()
        .filter((a) => a instanceof CSSTransition)
        .map((a) => a.finished.catch(() => {})),
    );
    const parse = (c) => {
      let m = /^rgba?\(([^)]+)\)$/.exec(c);
      if (m) {
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        return [p[0], p[1], p[2], p[3] ?? 1];
      }
      m = /^color\(srgb ([^)]+)\)$/.exec(c);
      if (m) {
        const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
        return [p[0] * 255, p[1] * 255, p[2] * 255, p[3] ?? 1];
      }
      // Colours in the middle of a transition come as Oklab.
      m = /^oklab\(([^)]+)\)$/.exec(c);
      if (m) {
        const [L, A, B, alpha] = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
        const l = (L + 0.3963377774 * A + 0.2158037573 * B) ** 3;
        const mm = (L - 0.1055613458 * A - 0.0638541728 * B) ** 3;
        const s = (L - 0.0894841775 * A - 1.291485548 * B) ** 3;
        const lin = [
          4.0767416621 * l - 3.3077115913 * mm + 0.2309699292 * s,
          -1.2684380046 * l + 2.6097574011 * mm - 0.3413193965 * s,
          -0.0041960863 * l - 0.7034186147 * mm + 1.707614701 * s,
        ];
        const enc = (v) => 255 * Math.min(1, Math.max(0, v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055));
        return [...lin.map(enc), alpha ?? 1];
      }
      throw new Error(`colour not understood: ${c}`);
    };
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const lum = (c) => {
      const l = c.slice(0, 3).map((v) => {
        v /= 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    };
    const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
    const background = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.push(e);
      let bg = [255, 255, 255, 1];
      for (const e of chain.reverse()) {
        const s = getComputedStyle(e);
        if (s.backgroundImage !== 'none' && !e.matches('html, body, .sticky-strips')) return null;
        bg = over(parse(s.backgroundColor), bg);
      }
      return bg;
    };
    const dimmed = (el) => {
      for (let e = el; e; e = e.parentElement) {
        if (Number(getComputedStyle(e).opacity) < 1) return true;
        if (e.matches?.(':disabled')) return true;
      }
      return false;
    };
    const out = [];
    const seen = new Set();
    const consider = (el, text) => {
      if (seen.has(el)) return;
      seen.add(el);
      if (el.closest('.visually-hidden, svg')) return;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || r.bottom < 0 || r.top > innerHeight) return;
      const s = getComputedStyle(el);
      if (s.visibility !== 'visible' || dimmed(el)) return;
      const bg = background(el);
      if (!bg) return;
      const fg = over(parse(s.color), bg);
      const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      const cls = typeof el.className === 'string' ? el.className : '';
      out.push({
        what: `${el.tagName.toLowerCase()}${cls ? '.' + cls.trim().split(/\s+/).join('.') : ''}`,
        text: text.trim().slice(0, 40),
        fg: hex(fg),
        bg: hex(bg),
        ratio: Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100,
        part: !!el.closest('.orb.active, .btn.update.green'),
      });
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.textContent.trim() !== '' && n.parentElement) consider(n.parentElement, n.textContent);
    }
    for (const el of document.querySelectorAll('input[type=text], textarea, select')) {
      if (el.value) consider(el, el.value);
    }
    return out;
  });
}

// The power button's caption: its size, how many lines it takes, whether it
// overflows its box, and whether the text stays inside the round button.
export function captionFit(page) {
  return page.evaluate(() => {
    const orb = document.querySelector('[data-testid=power]');
    const cap = orb.querySelector('.orb-caption');
    const range = document.createRange();
    range.selectNodeContents(cap);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    const t = range.getBoundingClientRect();
    const o = orb.getBoundingClientRect();
    const cx = o.left + o.width / 2;
    const cy = o.top + o.height / 2;
    const radius = o.width / 2;
    // The glyphs' own box: the line box less the leading above and below.
    const fontPx = parseFloat(getComputedStyle(cap).fontSize);
    const inset = Math.max(0, (t.height - fontPx) / 2);
    const corners = [
      [t.left, t.top + inset],
      [t.right, t.top + inset],
      [t.left, t.bottom - inset],
      [t.right, t.bottom - inset],
    ];
    const outside = corners.map(([x, y]) => Math.hypot(x - cx, y - cy) - radius).filter((d) => d > 0.5);
    return {
      text: cap.textContent,
      fontPx,
      lines,
      overflows: cap.scrollWidth > cap.clientWidth,
      textWidth: Math.round(t.width * 10) / 10,
      circle: Math.round(o.width),
      outside,
    };
  });
}

// What does not fit the window: controls and text that leave it sideways,
// text cut off without an ellipsis, header parts that overlap.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const vw = document.documentElement.clientWidth;
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility === 'visible' && !el.closest('.visually-hidden');
    };
    const name = (el) => `${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).trim().split(/\s+/).join('.') : ''} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
    if (document.documentElement.scrollWidth > vw) problems.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${vw}`);
    const middle = document.querySelector('.middle');
    if (middle && middle.scrollWidth > middle.clientWidth + 1) problems.push(`middle scrolls sideways: ${middle.scrollWidth} > ${middle.clientWidth}`);
    for (const el of document.querySelectorAll('button, input, select, textarea, .title, .route-badge, .card-title, .tile, .card, .footer-row > *, .status-line, .help, .refusal, .error-strip, .offline-strip, .overlay')) {
      if (!visible(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.right > vw + 0.5) problems.push(`outside the window (${Math.round(r.left)}..${Math.round(r.right)} of ${vw}): ${name(el)}`);
      const s = getComputedStyle(el);
      const cuts = s.overflowX !== 'visible' || s.whiteSpace === 'nowrap';
      if (cuts && s.textOverflow !== 'ellipsis' && el.scrollWidth > el.clientWidth + 1 && !el.matches('input, select, textarea, .card, .tile, .overlay, .error-strip')) {
        problems.push(`text cut off (${el.scrollWidth} > ${el.clientWidth}): ${name(el)}`);
      }
    }
    // Addresses and names that must show whole, ellipsis or not.
    for (const el of document.querySelectorAll('.tile-value, .browser-name, .card-title, .title, .orb-caption')) {
      if (visible(el) && el.scrollWidth > el.clientWidth + 1) problems.push(`shortened (${el.scrollWidth} > ${el.clientWidth}): ${name(el)}`);
    }
    const brand = document.querySelector('.brand')?.getBoundingClientRect();
    const actions = document.querySelector('.header-actions')?.getBoundingClientRect();
    if (brand && actions) {
      const apart = brand.right <= actions.left + 0.5 || actions.bottom <= brand.top + 0.5 || brand.bottom <= actions.top + 0.5;
      if (!apart) problems.push('header: the switches overlap the title');
    }
    return problems;
  });
}

// Every control's accessible name as a screen reader would read it (the
// label, else the text), and the ones without any.
export function controlNames(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, textarea, [role=switch]')]
      .filter((el) => el.getBoundingClientRect().width > 0)
      .map((el) => {
        const labelled = el.getAttribute('aria-labelledby');
        const name =
          el.getAttribute('aria-label') ||
          (labelled && document.getElementById(labelled)?.textContent) ||
          el.closest('label')?.textContent ||
          (el.tagName === 'BUTTON' ? el.textContent : '') ||
          '';
        return { tag: el.tagName.toLowerCase(), testid: el.dataset.testid ?? '', name: name.trim() };
      }),
  );
}
