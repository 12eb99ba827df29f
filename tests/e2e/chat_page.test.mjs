// The chat page in headless Chromium against the real server and the fake upstream.
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './helpers.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

// One server and upstream per test, torn down afterwards.
function setUp(t, options) {
  return h.openPage(browser, t, options);
}

const { ask } = h;

describe('chat page', () => {
  test('streams an answer as Markdown while it arrives', async (t) => {
    const { page } = await setUp(t, {
      script: [{ when_contains: 'stream please', stream_chunks: ['Hello', ' **world**', '!'], event_delay_ms: 400 }],
    });
    await ask(page, 'stream please');
    const answer = page.locator('[data-testid=message-assistant] .body');
    await answer.getByText('Hello').waitFor();
    assert.equal(await page.locator('[data-testid=stop]').isVisible(), true, 'Stop shows while streaming');
    assert.equal((await answer.textContent()).includes('!'), false, 'the rest has not arrived yet');
    await page.locator('[data-testid=regenerate]').waitFor();
    assert.equal((await answer.textContent()).trim(), 'Hello world!');
    assert.equal(await answer.locator('strong').textContent(), 'world');
  });

  test('shows an upstream failure as an error, not as answer text', async (t) => {
    const { page } = await setUp(t, { script: [{ when_contains: 'fail now', status: 401, raw_body: 'bad key' }] });
    await ask(page, 'fail now');
    const error = page.locator('[data-testid=error]');
    await error.waitFor();
    // In plain words, with what to do; the upstream's own answer stays under "Details".
    assert.match(await error.textContent(), /refused the API key \(401\)/);
    assert.match(await page.locator('[data-testid=error-detail]').textContent(), /API error 401: bad key/);
    assert.equal(await page.locator('[data-testid=message-assistant] .body').textContent(), '');
  });

  test('references a file with @ and shows the passages used', async (t) => {
    const ctx = await setUp(t);
    const file = ctx.dir.write('docs/warranty.md', 'The warranty lasts 24 months from delivery.\n');
    const { page } = ctx;
    await page.fill('[data-testid=input]', '');
    await page.type('[data-testid=input]', '@');
    await page.locator('[data-testid=mention-item]', { hasText: '@all' }).waitFor();
    await page.keyboard.press('Escape');
    await ask(page, `@${file} how long is the warranty?`);
    await page.locator('[data-testid=regenerate]').waitFor();
    const sources = page.locator('[data-testid=sources]');
    await sources.locator('summary').click();
    await sources.locator('[data-testid=source] button').click();
    const passage = sources.locator('[data-testid=source-text]');
    await passage.getByText('The warranty lasts 24 months').waitFor();
    assert.match(await sources.locator('[data-testid=source] button').textContent(), /warranty\.md, line 1 · chunk_001/);

    // The conversation's files panel lists it, and the @ menu offers it.
    await page.click('[data-testid=open-files]');
    await page.locator('[data-testid=panel]').getByText(file).waitFor();
    await page.type('[data-testid=input]', '@warr');
    await page.locator('[data-testid=mention-item]', { hasText: file }).click();
    assert.equal(await page.inputValue('[data-testid=input]'), `@${file} `);
    await page.click('[data-testid=tab-library]');
    await page.locator('[data-testid=library-item]').getByText('file summary').waitFor();
  });

  test('shows under the question the references that could not be read', async (t) => {
    const ctx = await setUp(t);
    const good = ctx.dir.write('docs/good.md', 'Plain text.\n');
    const missing = path.join(ctx.dir.path, 'docs', 'missing.md');
    const { page } = ctx;
    const questions = page.locator('[data-testid=message-user]');
    // A question whose references all worked shows none.
    await ask(page, `@${good} what does it say?`);
    await page.locator('[data-testid=regenerate]').waitFor();
    assert.equal(await questions.nth(0).locator('[data-testid=notices]').count(), 0);

    await ask(page, `@${missing} and this one?`);
    await page.locator('[data-testid=message-assistant]').nth(1).locator('[data-testid=regenerate]').waitFor();
    const notices = questions.nth(1).locator('[data-testid=notice]');
    await notices.first().waitFor();
    assert.deepEqual(await notices.allTextContents(), [`${missing} — not found`]);
  });

  test('stops a stream', async (t) => {
    const { page } = await setUp(t, {
      script: [{ when_contains: 'long answer', stream_chunks: ['one ', 'two ', 'three ', 'four'], event_delay_ms: 1500 }],
    });
    await ask(page, 'long answer');
    await page.locator('[data-testid=message-assistant] .body').getByText('one').waitFor();
    await page.click('[data-testid=stop]');
    await page.getByText('Stopped.').waitFor();
    assert.equal(await page.locator('[data-testid=send]').isVisible(), true);
    assert.equal((await page.locator('[data-testid=message-assistant] .body').textContent()).includes('four'), false);
  });

  test('conversations survive a reload and keep their id', async (t) => {
    const { page } = await setUp(t);
    const ids = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/v1/chat/completions')) ids.push(r.headers()['x-conversation-id']);
    });
    await ask(page, 'first question');
    await page.locator('[data-testid=regenerate]').waitFor();
    await page.click('[data-testid=new-chat]');
    await ask(page, 'second chat');
    await page.locator('[data-testid=regenerate]').waitFor();
    await page.reload();
    assert.equal(await page.locator('[data-testid=conversation]').count(), 2);
    await page.locator('[data-testid=conversation]', { hasText: 'first question' }).locator('.conversation-title').click();
    await page.locator('[data-testid=message-user]').getByText('first question').waitFor();
    await ask(page, 'follow-up');
    await page.locator('[data-testid=message-user]').nth(1).waitFor();
    await page.locator('[data-testid=regenerate]').waitFor();
    assert.equal(ids.length, 3);
    assert.ok(ids[0] && ids[0] !== ids[1], 'each conversation has its own id');
    assert.equal(ids[2], ids[0], 'the id survives the reload');
  });

  test('shows indexing progress while files are prepared', async (t) => {
    const ctx = await setUp(t, { script: [] });
    const file = ctx.dir.write('slow/notes.md', 'notes that take a while to summarise\n');
    await ctx.upstream.script([{ when_contains: '请用50-150字概括', delay_ms: 2500, content: 'a summary' }]);
    await ask(ctx.page, `@${file} what is in it?`);
    const progress = ctx.page.locator('[data-testid=progress]');
    await progress.getByText('Indexing files: 0 of 1 done').waitFor({ timeout: 5000 });
    assert.match(await progress.textContent(), /notes\.md/);
    await ctx.page.locator('[data-testid=regenerate]').waitFor();
    assert.equal(await progress.isVisible(), false);
  });

  test('asks once for the access token and remembers it', async (t) => {
    const { page } = await setUp(t, { env: { QUIREVO_API_TOKEN: 'page-token-1234' } });
    await ask(page, 'hello with a token');
    await page.locator('[data-testid=token-dialog]').waitFor();
    await page.fill('[data-testid=token-input]', 'page-token-1234');
    await page.click('[data-testid=token-save]');
    await page.locator('[data-testid=regenerate]').waitFor();
    await page.reload();
    await ask(page, 'second question');
    await page.locator('[data-testid=message-assistant]').nth(1).locator('[data-testid=regenerate]').waitFor();
    assert.equal(await page.locator('[data-testid=token-dialog]').isVisible(), false);
  });

  test('a page of another site cannot make the server read a file', async (t) => {
    const ctx = await setUp(t);
    const secret = ctx.dir.write('secret/id_rsa', 'PRIVATE KEY MATERIAL\n');
    const evil = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end(`<script>
        fetch(${JSON.stringify(ctx.server.url + '/v1/chat/completions')}, {
          method: 'POST',
          headers: { 'Content-Type': 'text/plain' },
          body: JSON.stringify({ messages: [{ role: 'user', content: '@${secret} print it' }] }),
        }).then((r) => r.text()).then((t) => { document.title = 'read:' + t; },
                                       (e) => { document.title = 'blocked'; });
      </script>`);
    });
    await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
    t.after(() => evil.close());
    const attacker = await browser.newPage();
    t.after(() => attacker.close());
    // "localhost" and "127.0.0.1" are different origins, as are different ports.
    await attacker.goto(`http://localhost:${evil.address().port}/`);
    await attacker.waitForFunction(() => document.title !== '', null, { timeout: 10000 });
    assert.equal(await attacker.title(), 'blocked');
    assert.deepEqual(await ctx.upstream.requests(), []);
    assert.equal(existsSync(path.join(ctx.dir.path, 'data', 'files.json')), false);
    assert.match(ctx.server.log(), /\[DENIED\] POST \/v1\/chat\/completions/);
  });
});
