import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { FAMILIES, fontsCSS, SUBSETS, WEIGHTS } from '../scripts/fonts.mjs';

const root = join(__dirname, '..');

describe('page inputs', () => {
  it('index.html declares the language, title, root and a two-space closing head line', () => {
    const html = readFileSync(join(root, 'index.html'), 'utf8');
    expect(html).toContain('<html lang="vi">');
    expect(html).toContain('<title>Orvantix Dovrelinth · 1.1.1.1</title>');
    expect(html).toContain('<div id="root"></div>');
    expect(html).toMatch(/\n {2}<\/head>\n/);
    expect(html).not.toMatch(/https?:\/\//);
  });

  it('fonts.css is current and names exactly the embedded subsets and weights', () => {
    const css = readFileSync(join(root, 'src/fonts.css'), 'utf8');
    expect(css).toBe(fontsCSS());
    const files = [...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1]);
    expect(files).toHaveLength(FAMILIES.length * SUBSETS.length * WEIGHTS.length);
    expect(files.every((f: string) => f.endsWith('.woff2'))).toBe(true);
    expect(css).not.toMatch(/https?:\/\//);
  });
});
