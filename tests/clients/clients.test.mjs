// The three client libraries people point at an OpenAI-compatible server — the official
// `openai` SDK, the AI SDK (`ai` + `@ai-sdk/openai-compatible`) and `@langchain/openai` — run
// against the real server and the fake upstream: whole and streamed answers, @file questions,
// content parts, every class of failure (each library must raise it, never return it as text),
// the model list, usage in streams and tool calls.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { generateText, jsonSchema, streamText, tool } from 'ai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { ChatOpenAI } from '@langchain/openai';
import { HumanMessage, SystemMessage } from '@langchain/core/messages';
import { startServer, startUpstream, workspace } from './harness.mjs';

const MODEL = 'deepseek-v4-flash';

let upstream;
let dir;
let server; // the normal server
let slow; // a server that waits one second at most for the upstream's first byte
let down; // a server whose upstream is unreachable

before(async () => {
  upstream = await startUpstream();
  dir = workspace();
  dir.write('docs/warranty.md', 'The warranty lasts 24 months from delivery.\n');
  server = await startServer(upstream.url, dir.path);
  slow = await startServer(upstream.url, dir.path, {
    UPSTREAM_FIRST_BYTE_TIMEOUT: '1',
    DATA_DIR: `${dir.path}/data-slow`,
  });
  down = await startServer('http://127.0.0.1:1', dir.path, { DATA_DIR: `${dir.path}/data-down` });
});

after(() => {
  for (const s of [server, slow, down]) s?.stop();
  upstream?.stop();
  dir?.remove();
});

// Scripted failures: the text that triggers one, the upstream's reply and what the client must
// see. Retries are off in every library, so each failure costs exactly one upstream call.
const refusals = [
  { name: 'bad key', status: 401, reply: { status: 401, raw_body: '{"error":{"message":"bad key"}}' } },
  { name: 'forbidden', status: 403, reply: { status: 403, raw_body: '{"error":{"message":"no access"}}' } },
  { name: 'unknown model', status: 404, reply: { status: 404, raw_body: '{"error":{"message":"no model"}}' } },
  {
    name: 'rate limited',
    status: 429,
    retryAfter: '7',
    reply: { status: 429, raw_body: '{"error":{"message":"slow down"}}', headers: { 'Retry-After': '7' } },
  },
  { name: 'upstream failing', status: 502, reply: { status: 500, raw_body: 'internal trouble' } },
];

function trigger(name) {
  return `please fail: ${name}`;
}

async function scriptFailures() {
  await upstream.script([
    ...refusals.map((r) => ({ when_contains: trigger(r.name), ...r.reply })),
    { when_contains: trigger('broken stream'), stream_chunks: ['a', 'b', 'c', 'd'], close_mid_stream: true },
    { when_contains: trigger('too slow'), delay_ms: 3000 },
    {
      when_contains: 'weather',
      tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }],
    },
  ]);
}

// Each library behind one face: ask(target, text, options) resolves to the answer text (and
// usage when the library reports it), or rejects with the library's own error.
const libraries = {
  openai: {
    client(target, headers) {
      return new OpenAI({ baseURL: target.baseURL, apiKey: 'unused', maxRetries: 0, defaultHeaders: headers });
    },
    async ask(target, text, { stream = false, headers, messages } = {}) {
      const c = this.client(target, headers);
      const body = { model: MODEL, messages: messages ?? [{ role: 'user', content: text }] };
      if (!stream) {
        const r = await c.chat.completions.create(body);
        return { text: r.choices[0].message.content, usage: r.usage?.total_tokens };
      }
      const s = await c.chat.completions.create({ ...body, stream: true, stream_options: { include_usage: true } });
      let answer = '';
      let usage;
      for await (const chunk of s) {
        answer += chunk.choices[0]?.delta?.content ?? '';
        if (chunk.usage) usage = chunk.usage.total_tokens;
      }
      return { text: answer, usage };
    },
    status: (e) => e.status,
    retryAfter: (e) => e.headers?.get?.('retry-after') ?? e.headers?.['retry-after'],
    parts: [{ type: 'text', text: 'look at this' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }],
    async toolCall(target) {
      const r = await this.client(target).chat.completions.create({
        model: MODEL,
        messages: [{ role: 'user', content: 'what is the weather in Oslo?' }],
        tools: [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } } }],
      });
      const call = r.choices[0].message.tool_calls[0];
      return { name: call.function.name, args: JSON.parse(call.function.arguments) };
    },
  },

  'ai-sdk': {
    model(target, headers) {
      return createOpenAICompatible({ name: 'quirevo', baseURL: target.baseURL, apiKey: 'unused', includeUsage: true, headers })(MODEL);
    },
    async ask(target, text, { stream = false, headers, messages } = {}) {
      const args = { model: this.model(target, headers), maxRetries: 0 };
      if (messages) args.messages = messages;
      else args.prompt = text;
      if (!stream) {
        const r = await generateText(args);
        return { text: r.text, usage: r.usage?.totalTokens };
      }
      const r = streamText({ ...args, onError: () => {} });
      let answer = '';
      for await (const part of r.fullStream) {
        if (part.type === 'error') throw part.error;
        if (part.type === 'text-delta') answer += part.text ?? part.delta ?? '';
      }
      return { text: answer, usage: (await r.usage)?.totalTokens };
    },
    status: (e) => e.statusCode,
    retryAfter: (e) => e.responseHeaders?.['retry-after'],
    parts: [{ type: 'text', text: 'look at this' }, { type: 'text', text: 'and this' }],
    async toolCall(target) {
      const r = await generateText({
        model: this.model(target),
        maxRetries: 0,
        prompt: 'what is the weather in Oslo?',
        tools: {
          get_weather: tool({
            description: 'the weather of a city',
            inputSchema: jsonSchema({ type: 'object', properties: { city: { type: 'string' } } }),
          }),
        },
      });
      return { name: r.toolCalls[0].toolName, args: r.toolCalls[0].input };
    },
  },

  langchain: {
    chat(target, headers) {
      return new ChatOpenAI({
        model: MODEL,
        apiKey: 'unused',
        maxRetries: 0,
        streamUsage: true,
        configuration: { baseURL: target.baseURL, defaultHeaders: headers },
      });
    },
    async ask(target, text, { stream = false, headers, messages } = {}) {
      const llm = this.chat(target, headers);
      const input = messages
        ? messages.map((m) => (m.role === 'system' ? new SystemMessage(m.content) : new HumanMessage({ content: m.content })))
        : text;
      if (!stream) {
        const r = await llm.invoke(input);
        return { text: r.content, usage: r.usage_metadata?.total_tokens };
      }
      let answer = '';
      let usage;
      for await (const chunk of await llm.stream(input)) {
        answer += typeof chunk.content === 'string' ? chunk.content : '';
        if (chunk.usage_metadata?.total_tokens) usage = chunk.usage_metadata.total_tokens;
      }
      return { text: answer, usage };
    },
    status: (e) => e.status ?? e.cause?.status,
    retryAfter: (e) => (e.headers ?? e.cause?.headers)?.get?.('retry-after'),
    parts: [{ type: 'text', text: 'look at this' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }],
    async toolCall(target) {
      const llm = this.chat(target).bindTools([
        { type: 'function', function: { name: 'get_weather', parameters: { type: 'object', properties: { city: { type: 'string' } } } } },
      ]);
      const r = await llm.invoke('what is the weather in Oslo?');
      return { name: r.tool_calls[0].name, args: r.tool_calls[0].args };
    },
  },
};

for (const [name, lib] of Object.entries(libraries)) {
  describe(name, () => {
    before(scriptFailures);

    for (const stream of [false, true]) {
      const mode = stream ? 'streamed' : 'whole';

      test(`${mode} answer with usage`, async () => {
        const r = await lib.ask(server, 'hello there', { stream });
        assert.equal(r.text, 'answer');
        assert.equal(r.usage, 18, 'the upstream usage reaches the client');
      });

      test(`${mode} @file question answered from the file`, async () => {
        await upstream.reset();
        await scriptFailures();
        const conversation = `conv-${name}-${mode}`;
        const file = `${dir.path}/docs/warranty.md`;
        const r = await lib.ask(server, `@${file} how long is the warranty?`, {
          stream,
          headers: { 'X-Conversation-Id': conversation },
        });
        assert.equal(r.text, 'answer');
        const last = (await upstream.answers()).at(-1);
        const sent = JSON.stringify(last.body.messages);
        assert.match(sent, /<document_content>/);
        assert.match(sent, /24 months from delivery/);
        const remembered = await (await fetch(`${server.url}/api/conversations/${conversation}`)).json();
        assert.deepEqual(remembered.files, [file], 'X-Conversation-Id reached the server');
      });

      test(`${mode} content parts`, async () => {
        await upstream.reset();
        await scriptFailures();
        const r = await lib.ask(server, '', {
          stream,
          messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: lib.parts }],
        });
        assert.equal(r.text, 'answer');
        const sent = (await upstream.answers()).at(-1).body.messages;
        assert.equal(sent[0].content, 'be brief');
        const user = sent.find((m) => m.role === 'user');
        const texts = Array.isArray(user.content)
          ? user.content.filter((p) => p.type === 'text').map((p) => p.text)
          : [user.content];
        assert.match(texts.join(' '), /look at this/);
        for (const part of lib.parts.filter((p) => p.type !== 'text')) {
          assert.deepEqual(user.content.find((p) => p.type === part.type), part, 'non-text parts pass unchanged');
        }
      });

      for (const failure of refusals) {
        test(`${mode} ${failure.name} raises ${failure.status}`, async () => {
          await upstream.reset();
          await scriptFailures();
          await assert.rejects(lib.ask(server, trigger(failure.name), { stream }), (e) => {
            assert.equal(lib.status(e), failure.status, `${e}`);
            if (failure.retryAfter) assert.equal(lib.retryAfter(e), failure.retryAfter);
            return true;
          });
          assert.equal((await upstream.answers()).length, 1, 'one upstream call, no retries behind it');
        });
      }

      test(`${mode} unreachable upstream raises 502`, async () => {
        await assert.rejects(lib.ask(down, 'anyone there?', { stream }), (e) => {
          assert.equal(lib.status(e), 502, `${e}`);
          return true;
        });
      });

      test(`${mode} upstream too slow raises 504`, async () => {
        await assert.rejects(lib.ask(slow, trigger('too slow'), { stream }), (e) => {
          assert.equal(lib.status(e), 504, `${e}`);
          return true;
        });
      });
    }

    test('stream broken after it began raises, never returns partial text', async () => {
      await assert.rejects(lib.ask(server, trigger('broken stream'), { stream: true }), (e) => {
        assert.match(String(e?.message ?? e), /read response|upstream/);
        return true;
      });
    });

    test('tool calls come back as tool calls', async () => {
      await upstream.reset();
      await scriptFailures();
      const call = await lib.toolCall(server);
      assert.equal(call.name, 'get_weather');
      assert.deepEqual(call.args, { city: 'Oslo' });
      const sent = (await upstream.answers()).at(-1).body;
      assert.equal(sent.tools?.[0]?.function?.name, 'get_weather', 'the tools reached the upstream');
    });
  });
}

describe('models', () => {
  test('listed and retrieved with the official SDK', async () => {
    const c = new OpenAI({ baseURL: server.baseURL, apiKey: 'unused', maxRetries: 0 });
    const ids = [];
    for await (const m of c.models.list()) ids.push(m.id);
    assert.deepEqual(ids, [MODEL]);
    assert.equal((await c.models.retrieve(MODEL)).id, MODEL);
    await assert.rejects(c.models.retrieve('gpt-4o'), (e) => {
      assert.equal(e.status, 404);
      assert.equal(e.code, 'model_not_found');
      return true;
    });
  });

  test('unknown endpoints answer a JSON 404', async () => {
    const c = new OpenAI({ baseURL: server.baseURL, apiKey: 'unused', maxRetries: 0 });
    await assert.rejects(c.embeddings.create({ model: MODEL, input: 'x' }), (e) => {
      assert.equal(e.status, 404);
      return true;
    });
  });
});
