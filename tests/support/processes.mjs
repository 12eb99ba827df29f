// Starts the processes the node tests (browser and client libraries) talk to: the fake upstream
// (build/bin/fake-upstream) and the real quirevo binary on a port the system picks. Node
// built-ins only, so every test folder can import it without its own packages.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const bin = process.env.QUIREVO_BIN_DIR || path.join(root, 'build/bin');

// A temporary folder (name starting with prefix) for the user's files and the server's data
// directory; write() puts a file in it, remove() deletes it all.
export function tempFolder(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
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

export async function waitFor(check, timeoutMs, what) {
  const started = Date.now();
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {
      // not yet
    }
    if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The fake upstream, answering the pipeline's own prompts; script() replaces its scripted
// replies, reset() forgets them, requests() lists what it received.
export async function startUpstream() {
  const child = spawn(path.join(bin, 'fake-upstream'), ['--pipeline'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const url = await waitFor(() => /listening on (\S+)/.exec(out)?.[1], 10000, 'the fake upstream');
  return {
    url,
    async script(replies) {
      const res = await fetch(`${url}/_script`, { method: 'POST', body: JSON.stringify(replies) });
      if (!res.ok) throw new Error(`script refused: ${await res.text()}`);
    },
    async reset() {
      await fetch(`${url}/_reset`, { method: 'POST' });
    },
    async requests() {
      return (await fetch(`${url}/_requests`)).json();
    },
    stop() { child.kill('SIGTERM'); },
  };
}

// The real server against the upstream at upstreamUrl, with dir as its working folder and data
// directory; env adds or overrides settings. Ready once it answers at all (a token may be set).
export async function startServer(upstreamUrl, dir, env = {}) {
  const child = spawn(path.join(bin, 'quirevo'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      DEEPSEEK_API_KEY: 'test-key',
      DEEPSEEK_BASE_URL: upstreamUrl,
      PORT: '0', // the server binds a port the system picks and logs which
      OPEN_BROWSER: '0',
      DATA_DIR: path.join(dir, 'data'),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const port = Number(await waitFor(
    () => /quirevo server listening on \S+:(\d+)\n/.exec(log)?.[1], 15000, 'the server port'));
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/v1/models`)).status !== 0, 15000, 'the server');
  return { url, port, baseURL: `${url}/v1`, log: () => log, stop() { child.kill('SIGTERM'); } };
}
