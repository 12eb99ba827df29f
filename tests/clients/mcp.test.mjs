// The official MCP TypeScript SDK as an agent uses it, against the real binary and the fake
// upstream: over streamable HTTP at /mcp and over standard input and output (`quirevo mcp`).
// Every tool, a bad argument, progress notifications, a cancelled call and a foreign origin.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError, ErrorCode } from '@modelcontextprotocol/sdk/types.js';
import { bin, waitFor } from '../support/processes.mjs';
import { startServer, startUpstream, workspace } from './harness.mjs';

let upstream;
let dir;
let server;

before(async () => {
  upstream = await startUpstream();
  dir = workspace();
  dir.write('docs/warranty.md', 'The warranty lasts 24 months from delivery.\nReturns within 30 days.\n');
  dir.write('notes/a.md', 'Alpha note.\n');
  dir.write('notes/b.md', 'Beta note.\n');
  server = await startServer(upstream.url, dir.path);
});

after(() => {
  server?.stop();
  upstream?.stop();
  dir?.remove();
});

async function httpClient(headers = {}) {
  const client = new Client({ name: 'quirevo-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${server.url}/mcp`), {
    requestInit: { headers },
  });
  await client.connect(transport);
  return client;
}

function stdioClient() {
  return new StdioClientTransport({
    command: path.join(bin, 'quirevo'),
    args: ['mcp'],
    cwd: dir.path,
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      DEEPSEEK_API_KEY: 'test-key',
      DEEPSEEK_BASE_URL: upstream.url,
      // The same data directory as the running server: the store is shared between processes.
      DATA_DIR: path.join(dir.path, 'data'),
    },
    stderr: 'pipe',
  });
}

// Every tool once, the way an agent goes about a question.
async function useEveryTool(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['index_paths', 'list_library', 'read_passage', 'search_files']);
  for (const t of tools) assert.equal(t.outputSchema?.type, 'object', t.name);

  const progress = [];
  const indexed = await client.callTool(
    { name: 'index_paths', arguments: { paths: [path.join(dir.path, 'notes')] } },
    undefined,
    { onprogress: (p) => progress.push(p) },
  );
  assert.equal(indexed.isError, false);
  const outcomes = Object.fromEntries(
    indexed.structuredContent.files.map((f) => [path.basename(f.path), f.outcome]));
  assert.ok(['indexed', 'unchanged'].includes(outcomes['a.md']), JSON.stringify(outcomes));
  assert.ok(['indexed', 'unchanged'].includes(outcomes['b.md']), JSON.stringify(outcomes));

  const warranty = path.join(dir.path, 'docs/warranty.md');
  const found = await client.callTool({
    name: 'search_files',
    arguments: { question: 'How long is the warranty?', paths: [path.join(dir.path, 'docs'), '/no/such/file.md'] },
  });
  assert.equal(found.isError, false);
  const [passage] = found.structuredContent.passages;
  assert.equal(passage.path, warranty);
  assert.deepEqual(passage.lines, [1, 2]);
  assert.match(passage.text, /24 months/);
  assert.deepEqual(found.structuredContent.notices, [{ path: '/no/such/file.md', reason: 'not found' }]);
  assert.deepEqual(JSON.parse(found.content[0].text), found.structuredContent);

  const read = await client.callTool({
    name: 'read_passage', arguments: { path: warranty, chunk_id: passage.chunk_id },
  });
  assert.match(read.structuredContent.text, /Returns within 30 days/);
  const line = await client.callTool({
    name: 'read_passage', arguments: { path: warranty, start_line: 2, end_line: 2 },
  });
  assert.equal(line.structuredContent.text, 'Returns within 30 days.\n');

  const listed = await client.callTool({ name: 'list_library', arguments: { folder: path.join(dir.path, 'notes') } });
  assert.deepEqual(listed.structuredContent.files.map((f) => path.basename(f.path)), ['a.md', 'b.md']);

  await assert.rejects(
    client.callTool({ name: 'search_files', arguments: { question: 42 } }),
    (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams && /question/.test(e.message),
  );
  return progress;
}

describe('MCP over streamable HTTP', () => {
  test('every tool, progress and a bad argument', async () => {
    const client = await httpClient();
    try {
      assert.equal(client.getServerVersion().name, 'quirevo');
      const progress = await useEveryTool(client);
      // The notes were new to this server: one notification per file, rising to the total.
      assert.deepEqual(progress.map((p) => [p.progress, p.total]), [[0, 2], [1, 2], [2, 2]]);
      // The server is still there after the bad argument.
      await client.ping();
    } finally {
      await client.close();
    }
  });

  test('a cancelled call stops its work', async () => {
    const slow = dir.write('slow/big.md', 'SLOW-MARKER text that the model takes long to summarise.\n');
    await upstream.script([{ when_contains: 'SLOW-MARKER', delay_ms: 20000, content: 'late' }]);
    const client = await httpClient();
    try {
      const controller = new AbortController();
      const call = client.callTool(
        { name: 'index_paths', arguments: { paths: [slow] } },
        undefined,
        // Aborted once the file's indexing has begun (the first notification says so).
        { signal: controller.signal, onprogress: () => controller.abort('the user pressed stop') },
      );
      await assert.rejects(call, /stop|abort/i);
      // The model call in flight ends and the file is left unindexed, long before the reply.
      await waitFor(() => server.log().includes(`文件处理失败 [${slow}]: request cancelled`), 10000,
        'the indexing to stop');
      assert.match(server.log(), /cancelled by the client/);
      const listed = await client.callTool({ name: 'list_library', arguments: { folder: path.dirname(slow) } });
      assert.deepEqual(listed.structuredContent.files, []);
    } finally {
      await upstream.reset();
      await upstream.script([]);
      await client.close();
    }
  });

  test('a page of another site is refused', async () => {
    await assert.rejects(httpClient({ Origin: 'https://evil.example' }), /403|origin not allowed/i);
  });
});

describe('MCP over standard input and output', () => {
  test('every tool and a bad argument from a process of its own', async () => {
    const client = new Client({ name: 'quirevo-test', version: '1.0.0' });
    const transport = stdioClient();
    let log = '';
    transport.stderr?.on('data', (d) => { log += d; });
    await client.connect(transport);
    try {
      await useEveryTool(client);
      assert.match(log, /quirevo mcp: serving/);
    } finally {
      await client.close();
    }
  });
});
