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
    args: ['--no-sandbox', '--disable-background-networking', '--disable-gpu', ...extraArgs],
  });
}
