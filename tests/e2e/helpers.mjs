// Shared set-up of the browser tests: the fake upstream, the real server and headless Chromium.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'web/package.json'));
const { chromium } = require('playwright-core');

import { startServer, startUpstream, tempFolder } from '../support/processes.mjs';

export { bin } from '../support/processes.mjs';

export function tempDir() {
  return tempFolder('quirevo-e2e-');
}

export { startServer, startUpstream };

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
  });
}

const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core over the page as it is and fails with the violations it finds. The page's own
// policy forbids inline scripts, so axe is evaluated through the debugging protocol rather than
// added as a script element.
export async function expectNoViolations(page, view) {
  const loaded = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!loaded) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const found = result.violations.map((v) =>
    `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')} — ${n.failureSummary?.split('\n')[1] ?? ''}`).join('; ')}`);
  assert.deepEqual(found, [], `axe violations in view "${view}"`);
}

// One server and upstream for a test (the upstream given the script), and a page of its own in a
// fresh browser context opened on the server; all torn down when the test ends.
export async function openPage(browser, t, { env = {}, script = [], context = {} } = {}) {
  const dir = tempDir();
  const upstream = await startUpstream();
  await upstream.script(script);
  const server = await startServer(upstream.url, dir.path, env);
  const ctx = await browser.newContext(context);
  const page = await ctx.newPage();
  t.after(async () => {
    await ctx.close();
    server.stop();
    upstream.stop();
    dir.remove();
  });
  const response = await page.goto(server.url);
  return { dir, upstream, server, page, context: ctx, response };
}

// Sends a question from the page's message box, as a person does.
export async function ask(page, text) {
  await page.fill('[data-testid=input]', text);
  await page.keyboard.press('Enter');
}
