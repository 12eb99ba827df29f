// Starts what the client tests talk to: the fake upstream (build/bin/fake-upstream) and the real
// quirevo binary on free ports, each with its own data directory.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const bin = process.env.QUIREVO_BIN_DIR || path.join(root, 'build/bin');

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(check, timeoutMs, what) {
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

// The fake upstream, answering the pipeline's own prompts like a cooperative model; script()
// replaces its scripted replies, requests() lists what it received.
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
    // The requests that carried a conversation (not the pipeline's own prompts).
    async answers() {
      const internal = ['文本分片助手', '关键词提取助手', '文档检索助手'];
      return (await this.requests()).filter((r) => {
        const messages = r.body?.messages ?? [];
        const system = messages.find((m) => m.role === 'system')?.content ?? '';
        const user = messages.find((m) => m.role === 'user')?.content ?? '';
        return !internal.some((w) => String(system).includes(w)) &&
          !String(user).startsWith('请用50-150字概括') && !String(user).startsWith('你是一个文档摘要助手');
      });
    },
    stop() { child.kill('SIGTERM'); },
  };
}

// A folder of the user's files and the server's data directory, removed by remove().
export function workspace() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quirevo-clients-'));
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

// The real server against the upstream at upstreamUrl; env adds or overrides settings.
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
  await waitFor(async () => (await fetch(`${url}/v1/models`)).ok, 15000, 'the server');
  return { url, baseURL: `${url}/v1`, log: () => log, stop() { child.kill('SIGTERM'); } };
}
