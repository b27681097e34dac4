import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

// Builds the page for real, into a temporary folder, and checks the file set
// the executable embeds.
const root = join(__dirname, '..');
let out: string;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'dovrelinth-dist-'));
  await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir: out } });
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe('built page', () => {
  it('is index.html plus one script, one style sheet and 30 font files under assets/', () => {
    expect(readdirSync(out).sort()).toEqual(['assets', 'index.html']);
    const assets = readdirSync(join(out, 'assets'));
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
    expect(assets.filter((f) => f.endsWith('.woff2'))).toHaveLength(30);
    expect(assets).toHaveLength(32);
  });

  it('loads its script and style from /assets/ and keeps the head closing line', () => {
    const html = readFileSync(join(out, 'index.html'), 'utf8');
    expect(html).toMatch(/<script type="module"[^>]* src="\/assets\/index-[\w-]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet"[^>]* href="\/assets\/index-[\w-]+\.css">/);
    expect(html.match(/<\/head>/g)).toHaveLength(1);
    expect(html).toContain('\n  </head>\n');
  });

  it('names no address outside its own origin', () => {
    const assets = readdirSync(join(out, 'assets')).filter((f) => /\.(js|css)$/.test(f));
    const texts = [readFileSync(join(out, 'index.html'), 'utf8'), ...assets.map((f) => readFileSync(join(out, 'assets', f), 'utf8'))];
    // XML namespace names are identifiers, never fetched.
    const urls = texts.flatMap((s) => s.match(/(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}[^\s"'`)]*/gi) ?? []);
    expect(urls.filter((u) => !u.startsWith('http://www.w3.org/'))).toEqual([]);
    const css = assets.filter((f) => f.endsWith('.css')).map((f) => readFileSync(join(out, 'assets', f), 'utf8'));
    const refs = css.flatMap((s) => [...s.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1]));
    expect(refs).toHaveLength(30);
    expect(refs.filter((u) => !/^\/assets\/[\w-]+\.woff2$/.test(u))).toEqual([]);
  });
});
