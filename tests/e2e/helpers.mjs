// Shared set-up of the browser tests: the fake upstream, the real server and headless Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'web/package.json'));
const { chromium } = require('playwright-core');

export const bin = process.env.QUIREVO_BIN_DIR || path.join(root, 'build/bin');

export function tempDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quirevo-e2e-'));
  return {
    path: dir,
    write(relative, content) {
      const file = path.join(dir, relative);
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, content);
      return file;
    },
    remove() { rmSync(dir, { recursive: true, force: true }); },
  };
}

export function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitFor(check, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = async () => {
      try {
        const v = await check();
        if (v) return resolve(v);
      } catch { /* not yet */ }
      if (Date.now() - started > timeoutMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// The fake upstream in its own process, answering the pipeline's prompts.
export async function startUpstream() {
  const child = spawn(path.join(bin, 'fake-upstream'), ['--pipeline'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const url = await waitFor(() => /listening on (\S+)/.exec(out)?.[1], 10000, 'the fake upstream');
  return {
    url,
    async script(replies) {
      await fetch(`${url}/_script`, { method: 'POST', body: JSON.stringify(replies) });
    },
    async requests() {
      return (await fetch(`${url}/_requests`)).json();
    },
    stop() { child.kill('SIGTERM'); },
  };
}

// The real quirevo binary on a free port with its own data directory.
export async function startServer(upstreamUrl, dir, env = {}) {
  const port = await freePort();
  const child = spawn(path.join(bin, 'quirevo'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      DEEPSEEK_API_KEY: 'test-key',
      DEEPSEEK_BASE_URL: upstreamUrl,
      PORT: String(port),
      OPEN_BROWSER: '0',
      DATA_DIR: path.join(dir, 'data'),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/v1/models`)).status !== 0, 15000, 'the server');
  return { url, port, log: () => log, stop() { child.kill('SIGTERM'); } };
}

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
