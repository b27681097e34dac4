// The one browser these tests start: Debian's chromium (or $CHROMIUM_PATH),
// headless, with no background traffic of its own.
import { existsSync } from 'node:fs';

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// Why the browser cannot run here, or false.
export const noChromium = existsSync(CHROMIUM) ? false : `no chromium at ${CHROMIUM}`;

export async function launchChromium(extraArgs = []) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-gpu',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
  });
}

// Opens the app page of a server at url in a fresh context and waits for it
// to paint. `scale` 2 with half the window's size is the window at 200 %
// zoom. `prepare(context)` runs before the page opens (permissions, init
// scripts). `foreign` collects every request that left the server's origin.
export async function openApp(
  browser,
  url,
  { width = 436, height = 690, scale = 1, query = '?app=1', prepare, waitFor = '[data-testid=connection-card]' } = {},
) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale });
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const foreign = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(url) && !r.url().startsWith('data:')) foreign.push(r.url());
  });
  await page.goto(url + query);
  await page.waitForSelector(waitFor);
  return { page, context, foreign };
}
