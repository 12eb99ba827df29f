// The chat page's rendering, state, files, conversations, languages and narrow-screen behaviour,
// in headless Chromium against the real server and the fake upstream.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './helpers.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

function setUp(t, options) {
  return h.openPage(browser, t, options);
}

const { ask } = h;

const lastAnswer = (page) => page.locator('[data-testid=message-assistant]').last();

async function answered(page, n = 1) {
  await page.locator('[data-testid=message-assistant]').nth(n - 1).locator('[data-testid=copy]').waitFor();
}

describe('chat page features', () => {
  test('a remote image in an answer is shown as a link and never requested', async (t) => {
    const hits = [];
    const other = http.createServer((req, res) => {
      hits.push(req.url);
      res.end('x');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    t.after(() => other.close());
    const leak = `http://localhost:${other.address().port}/leak.png?d=secret-text`;
    const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
    const { page, server, response } = await setUp(t, {
      script: [{ when_contains: 'show the picture', content: `Look: ![the chart](${leak}) and ![dot](${pixel}) <img src="${leak}&raw=1">` }],
    });
    const headers = response.headers();
    assert.match(headers['content-security-policy'], /img-src 'self' data:/);
    assert.match(headers['content-security-policy'], /connect-src 'self'/);
    assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
    assert.equal(headers['referrer-policy'], 'no-referrer');
    assert.equal(headers['x-content-type-options'], 'nosniff');
    const elsewhere = [];
    page.on('request', (r) => { if (!r.url().startsWith(server.url) && !r.url().startsWith('data:')) elsewhere.push(r.url()); });

    await ask(page, 'show the picture');
    await answered(page);
    const links = lastAnswer(page).locator('a.remote-image');
    assert.equal(await links.count(), 2);
    assert.equal(await links.first().getAttribute('href'), leak);
    assert.match(await links.first().textContent(), /the chart/);
    assert.equal(await links.first().getAttribute('rel'), 'noopener noreferrer');
    const images = lastAnswer(page).locator('img');
    assert.equal(await images.count(), 1, 'the data: image is shown');
    assert.equal(await images.getAttribute('src'), pixel);
    await page.waitForTimeout(300);
    assert.deepEqual(hits, []);
    assert.deepEqual(elsewhere, []);
  });

  test('math, tables and highlighted code; streaming re-renders only the block that grows', async (t) => {
    const chunks = ['# Report\n\n', 'Energy is $E=mc^2$ and prices stay $5 and $10.\n\n',
      '$$\\int_0^1 x\\,dx = \\frac{1}{2}$$\n\n', '| name | value |\n|---|---|\n', '| a | 1 |\n\n',
      '```js\nconst answer = 42; // the answer\n', '```\n\n', 'Done.'];
    const { page } = await setUp(t, { script: [{ when_contains: 'render it', stream_chunks: chunks, event_delay_ms: 250 }] });
    // Rendering must live within the page's own policy: nothing it does may be refused.
    const refused = [];
    page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) refused.push(m.text()); });
    await ask(page, 'render it');
    const answer = lastAnswer(page);
    await answer.locator('h2').waitFor();
    await answer.locator('h2').evaluate((el) => { el.dataset.mark = 'first'; });
    await answered(page);
    assert.equal(await answer.locator('h2[data-mark=first]').count(), 1, 'the heading was never rendered again');
    assert.equal(await answer.locator('h1').count(), 0, "the page's title stays the only h1");
    const renders = Number(await answer.locator('.body').getAttribute('data-renders'));
    // 8 pieces re-rendering the whole answer would render 1+2+...+7 blocks; piecewise it is at
    // most one block per piece plus the blocks themselves.
    assert.ok(renders <= chunks.length + 7, `rendered ${renders} blocks`);

    assert.equal(await answer.locator('math').count(), 2);
    assert.equal(await answer.locator('math[display=block]').count(), 1);
    assert.match(await answer.locator('.body').textContent(), /prices stay \$5 and \$10/);
    assert.equal(await answer.locator('annotation').first().textContent(), 'E=mc^2');
    const cell = answer.locator('td').first();
    assert.equal(await cell.evaluate((el) => getComputedStyle(el).borderTopWidth), '1px');
    assert.notEqual(await cell.evaluate((el) => getComputedStyle(el).borderTopStyle), 'none');
    assert.equal(await answer.locator('.hljs-keyword').first().textContent(), 'const');
    assert.equal(await answer.locator('pre[tabindex="0"]').count(), 1);
    assert.equal(await answer.locator('pre [data-testid]').count(), 0);
    assert.equal(await answer.locator('.copy-code').count(), 1);
    assert.deepEqual(refused, []);
  });

  test('the view follows a streaming answer only while the reader is at the bottom', async (t) => {
    const chunks = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of a long answer.\n\n`);
    const { page } = await setUp(t, {
      script: [{ when_contains: 'long one', stream_chunks: chunks, event_delay_ms: 120 }],
      context: { viewport: { width: 900, height: 500 } },
    });
    await ask(page, 'long one');
    const box = page.locator('[data-testid=messages]');
    await lastAnswer(page).getByText('Line 12 ').waitFor();
    const bottomGap = () => box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok((await bottomGap()) < 48, 'follows while at the bottom');
    await box.evaluate((el) => { el.scrollTop = 0; });
    await lastAnswer(page).getByText('Line 22 ').waitFor();
    assert.equal(await box.evaluate((el) => el.scrollTop), 0, 'stays where the reader scrolled to');
    await box.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await lastAnswer(page).getByText('Line 32 ').waitFor();
    assert.ok((await bottomGap()) < 48, 'follows again once back at the bottom');
  });

  test('busy state, progress and Stop belong to their own conversation', async (t) => {
    const ctx = await setUp(t);
    const file = ctx.dir.write('slow/notes.md', 'slow notes to summarise\n');
    await ctx.upstream.script([
      { when_contains: 'slow notes to summarise', delay_ms: 2500, content: 'a summary', times: 1 },
      { when_contains: 'first chat', stream_chunks: ['A1 ', 'A2 ', 'A3 ', 'A4 ', 'A5'], event_delay_ms: 900 },
      { when_contains: 'second chat', content: 'B answer' },
    ]);
    const { page } = ctx;
    await ask(page, `@${file} first chat`);
    await page.locator('[data-testid=file-state]').first().waitFor();
    assert.equal(await page.locator('[data-testid=stop]').isVisible(), true);

    await page.click('[data-testid=new-chat]');
    assert.equal(await page.locator('[data-testid=progress]').isVisible(), false, "A's progress is not shown in B");
    assert.equal(await page.locator('[data-testid=send]').isVisible(), true);
    assert.equal(await page.locator('[data-testid=stop]').isVisible(), false);
    await ask(page, 'second chat');
    await lastAnswer(page).getByText('B answer').waitFor();
    await answered(page);
    const chatA = page.locator('[data-testid=conversation]', { hasText: 'first chat' });
    assert.equal(await chatA.locator('[data-testid=busy]').count(), 1, 'A is still answering');

    await chatA.locator('.conversation-title').click();
    await lastAnswer(page).getByText('A1').waitFor();
    assert.equal(await page.locator('[data-testid=stop]').isVisible(), true);
    await page.click('[data-testid=stop]');
    await page.getByText('Stopped.').waitFor();
    assert.equal((await lastAnswer(page).textContent()).includes('A5'), false);
    await page.locator('[data-testid=conversation]', { hasText: 'second chat' }).locator('.conversation-title').click();
    assert.match(await lastAnswer(page).textContent(), /B answer/);
    assert.equal(await page.getByText('Stopped.').count(), 0, "B's answer was not stopped");
  });

  test('an answer cut off by a reload comes back whole, not left arriving for ever', async (t) => {
    const { page } = await setUp(t, {
      script: [{ when_contains: 'slow words', stream_chunks: ['first ', 'second ', 'third'], event_delay_ms: 1500 }],
    });
    await ask(page, 'slow words');
    await lastAnswer(page).getByText('first').waitFor();
    await page.reload();
    // The server finished the answer without the page; the page that came back follows it.
    await lastAnswer(page).getByText('first second third').waitFor();
    await lastAnswer(page).locator('[data-testid=regenerate]').waitFor();
    assert.equal(await page.getByText('Stopped.').count(), 0);
    assert.equal(await page.locator('[data-testid=send]').isVisible(), true);
  });

  test('failed answers are shown and never sent back as assistant turns', async (t) => {
    const { page, upstream } = await setUp(t, {
      script: [
        // Each request carries the earlier questions too: every reply serves once.
        { when_contains: 'first try', status: 503, raw_body: '{"error":{"message":"model overloaded","type":"server_error"}}', times: 1 },
      ],
    });
    // A stream that fails part way ends with an error event of the OpenAI shape.
    await page.route('**/v1/chat/completions', async (route) => {
      if (JSON.parse(route.request().postData()).messages.at(-1).content !== 'break off') return route.continue();
      const event = (obj) => `data: ${JSON.stringify(obj)}\n\n`;
      await route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/event-stream' },
        body: event({ choices: [{ index: 0, delta: { content: 'partial ' } }] }) +
          event({ error: { message: 'upstream connection lost', type: 'upstream_error', code: 'stream_interrupted' } }) +
          'data: [DONE]\n\n',
      });
    });
    await ask(page, 'first try');
    await page.locator('[data-testid=error]').waitFor();
    assert.match(await page.locator('[data-testid=error]').textContent(), /503/);
    await ask(page, 'break off');
    await page.locator('[data-testid=error]').nth(1).waitFor();
    assert.match(await lastAnswer(page).textContent(), /partial/);
    assert.match(await page.locator('[data-testid=error]').nth(1).textContent(), /upstream connection lost/);
    await ask(page, 'third try');
    await lastAnswer(page).locator('[data-testid=regenerate]').waitFor();
    const requests = await upstream.requests();
    const last = requests.filter((r) => JSON.stringify(r.body).includes('third try')).at(-1);
    const roles = last.body.messages.map((m) => `${m.role}:${m.content}`);
    assert.deepEqual(roles, ['user:first try', 'user:break off', 'user:third try']);
  });

  test('@ completes paths from the server and the Files panel removes them', async (t) => {
    const ctx = await setUp(t);
    ctx.dir.write('docs/alpha.md', 'Alpha says the warranty is 24 months.\n');
    ctx.dir.write('docs/beta.md', 'Beta.\n');
    ctx.dir.write('docs/.hidden.md', 'hidden\n');
    ctx.dir.write('docs/sub/deep.md', 'deep\n');
    const { page } = ctx;
    const input = page.locator('[data-testid=input]');
    const combo = page.locator('#input-combo');
    await input.fill('');
    await input.type(`@${ctx.dir.path}/do`);
    const items = page.locator('[data-testid=mention-item]');
    await items.filter({ hasText: 'docs/' }).waitFor();
    assert.equal(await combo.getAttribute('role'), 'combobox');
    assert.equal(await combo.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.locator('[data-testid=mention-menu]').getAttribute('aria-label'), 'Files and folders');
    assert.equal(await input.getAttribute('aria-activedescendant'), await items.first().getAttribute('id'));
    await page.keyboard.press('Enter');
    assert.equal(await input.inputValue(), `@${ctx.dir.path}/docs/`);
    await items.filter({ hasText: 'alpha.md' }).waitFor();
    assert.deepEqual(await items.locator('.mention-label').allTextContents(), ['sub/', 'alpha.md', 'beta.md']);
    await page.keyboard.press('ArrowDown');
    assert.equal(await input.getAttribute('aria-activedescendant'), await items.nth(1).getAttribute('id'));
    assert.equal(await items.nth(1).getAttribute('aria-selected'), 'true');
    await input.type('al');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=mention-item]').length === 1);
    await page.keyboard.press('Enter');
    const alpha = `${ctx.dir.path}/docs/alpha.md`;
    assert.equal(await input.inputValue(), `@${alpha} `);
    assert.equal(await combo.getAttribute('aria-expanded'), 'false');
    await input.type('how long is the warranty?');
    await page.keyboard.press('Enter');
    await answered(page);

    await page.click('[data-testid=open-files]');
    const entry = page.locator('[data-testid=panel-file]', { hasText: alpha });
    await entry.waitFor();
    const id = await page.evaluate(() => JSON.parse(localStorage.getItem('quirevo.active')));
    const stored = () => JSON.parse(readFileSync(path.join(ctx.dir.path, 'data', 'chats', id, 'chat-files.json'), 'utf8'));
    assert.deepEqual(stored().files, [alpha]);
    await entry.locator('[data-testid=remove-entry]').click();
    await page.locator('[data-testid=panel]').getByText('No files yet').waitFor();
    assert.deepEqual(stored().files, []);
  });

  test('progress shows each file, and failures stay under the question', async (t) => {
    const ctx = await setUp(t);
    ctx.dir.write('docs/ok.md', 'a plain readable file\n');
    ctx.dir.write('docs/slow.md', 'slow text to summarise\n');
    const pipe = path.join(ctx.dir.path, 'docs', 'pipe.md');
    execFileSync('mkfifo', [pipe]);
    await ctx.upstream.script([{ when_contains: 'slow text to summarise', delay_ms: 2500, content: 'a summary', times: 1 }]);
    const { page } = ctx;
    await ask(page, `@${ctx.dir.path}/docs/ what is here?`);
    const bar = page.locator('[data-testid=progress-bar]');
    await bar.waitFor();
    assert.equal(await bar.getAttribute('role'), 'progressbar');
    assert.equal(await bar.getAttribute('aria-valuemax'), '3');
    const states = page.locator('[data-testid=file-state]');
    await page.locator('[data-testid=file-state][data-state=failed]').waitFor();
    assert.equal(await states.count(), 3);
    assert.match(await page.locator('[data-testid=file-state][data-state=failed]').textContent(), /pipe\.md.*failed.*not a regular file/i);
    await h.expectNoViolations(page, 'progress with a failed file');
    await answered(page);
    assert.equal(await page.locator('[data-testid=progress]').isVisible(), false);
    const notice = page.locator('[data-testid=message-user] [data-testid=notice]');
    await notice.waitFor();
    assert.match(await notice.textContent(), /pipe\.md — stat file .*: not a regular file/);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
      await h.expectNoViolations(page, `failures under the question, ${theme}`);
    }
    await page.reload();
    await notice.waitFor();
    assert.equal(await notice.count(), 1);
  });

  test('references the server could not use are listed under the question', async (t) => {
    const { page } = await setUp(t);
    const notices = [{ path: '/nowhere/missing.md', reason: 'no such file or folder' },
      { path: '', reason: '3 more references could not be used' }];
    // The server names them in X-Quirevo-Notices: base64url of a JSON list of {path, reason}.
    await page.route('**/v1/chat/completions', async (route) => {
      const response = await route.fetch();
      const encoded = Buffer.from(JSON.stringify(notices)).toString('base64url');
      await route.fulfill({ response, headers: { ...response.headers(), 'x-quirevo-notices': encoded } });
    });
    await ask(page, '@/nowhere/missing.md what does it say?');
    await answered(page);
    const items = page.locator('[data-testid=message-user] [data-testid=notice]');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(),
      ['/nowhere/missing.md — no such file or folder', '3 more references could not be used']);
    await page.reload();
    // The conversation is drawn again from storage after the load; count once it is there.
    await items.first().waitFor();
    assert.equal(await items.count(), 2, 'kept with the conversation');
  });

  test('conversations can be searched, exported as Markdown and JSON, and imported', async (t) => {
    const ctx = await setUp(t);
    const file = ctx.dir.write('fruit.md', 'Apples are red and sweet.\n');
    const { page } = ctx;
    await ask(page, `@${file} apples colour`);
    await answered(page);
    await page.click('[data-testid=new-chat]');
    await ask(page, 'bananas are yellow');
    await answered(page);

    const search = page.locator('[data-testid=search]');
    await search.fill('ANSWER-that-does-not-exist');
    await page.locator('[data-testid=search-none]').waitFor();
    await search.fill('apples');
    assert.equal(await page.locator('[data-testid=conversation]').count(), 1);
    await search.fill('yellow');
    assert.deepEqual(await page.locator('[data-testid=conversation] .conversation-title').allTextContents(), ['bananas are yellow']);
    await search.fill('');
    assert.equal(await page.locator('[data-testid=conversation]').count(), 2);

    await page.locator('[data-testid=conversation]', { hasText: 'apples colour' }).locator('.conversation-title').click();
    await page.click('[data-testid=export-menu] summary');
    const [md] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=export-md]')]);
    assert.equal(md.suggestedFilename(), 'apples-colour.md');
    const markdown = readFileSync(await md.path(), 'utf8');
    assert.match(markdown, /^# apples colour/);
    assert.match(markdown, /## You\n\n@.*fruit\.md apples colour/);
    assert.match(markdown, /### Sources\n\n- `[^`]*fruit\.md`, line 1 \(chunk_001, bytes 0–26\)/);

    // The menu closes with Escape or a click elsewhere.
    await page.click('[data-testid=export-menu] summary');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-testid=export-json]').isVisible(), false);
    await page.click('[data-testid=export-menu] summary');
    await page.click('[data-testid=chat-title]');
    assert.equal(await page.locator('[data-testid=export-json]').isVisible(), false);
    await page.click('[data-testid=export-menu] summary');
    const [js] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=export-json]')]);
    const exported = JSON.parse(readFileSync(await js.path(), 'utf8'));
    assert.equal(exported.format, 'quirevo-conversation');
    assert.deepEqual(exported.messages.map((m) => m.role), ['user', 'assistant']);
    assert.equal(exported.messages[1].sources[0].path, file);

    await page.setInputFiles('[data-testid=import-file]', { name: 'chat.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(exported)) });
    await page.locator('[data-testid=toast]').getByText('Imported').waitFor();
    assert.equal(await page.locator('[data-testid=conversation]').count(), 3);
    assert.equal(await page.locator('[data-testid=message-assistant] [data-testid=sources]').count(), 1);
    const ids = await page.evaluate(() => JSON.parse(localStorage.getItem('quirevo.conversations')).map((c) => c.id));
    assert.equal(new Set(ids).size, 3, 'the imported copy has an id of its own');

    await page.setInputFiles('[data-testid=import-file]', { name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from('{"messages":[{"role":"system","content":"x"}]}') });
    await page.locator('[data-testid=toast]').getByText('not an exported chat').waitFor();
    assert.equal(await page.locator('[data-testid=conversation]').count(), 3);
  });

  test('words follow the browser language and can be switched in Settings', async (t) => {
    const { page } = await setUp(t, { context: { locale: 'zh-CN' } });
    assert.equal(await page.locator('[data-testid=send]').textContent(), '发送');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.equal(await page.locator('[data-testid=input]').getAttribute('placeholder'), '询问你的文件…（输入 @ 引用文件或文件夹）');
    await page.click('[data-testid=open-settings]');
    await page.selectOption('[data-testid=setting-language]', 'en');
    await page.click('[data-testid=save-settings]');
    // The words change once the settings are applied, not at the click itself.
    await page.waitForFunction(() => document.querySelector('[data-testid=send]')?.textContent === 'Send');
    await page.reload();
    assert.equal(await page.locator('[data-testid=send]').textContent(), 'Send');
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  });

  test('on a narrow screen the chat list closes by backdrop, Escape or its close button', async (t) => {
    const { page } = await setUp(t, { context: { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true } });
    const sidebar = page.locator('[data-testid=sidebar]');
    const toggle = page.locator('[data-testid=toggle-sidebar]');
    assert.equal(await sidebar.isVisible(), false);
    const open = async () => {
      await toggle.click();
      await page.locator('[data-testid=close-sidebar]').waitFor();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      // The close button ends up on top, not covered by anything (the list slides in, so the
      // check waits for the slide to settle; a button that stays covered fails here).
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid=close-sidebar]');
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return hit === el || el.contains(hit);
      }, null, { timeout: 5000 });
    };
    const closed = async () => {
      await page.waitForFunction(() => !document.body.classList.contains('sidebar-open'));
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    };
    await open();
    await page.locator('[data-testid=backdrop]').click({ position: { x: 370, y: 400 } });
    await closed();
    await open();
    await page.keyboard.press('Escape');
    await closed();
    await open();
    await page.click('[data-testid=close-sidebar]');
    await closed();
    // The message box and Send stay within the screen.
    const send = await page.locator('[data-testid=send]').boundingBox();
    assert.ok(send.x + send.width <= 390 && send.y + send.height <= 844);
  });

  test('each conversation answers with the model picked for it from the server’s list', async (t) => {
    const { page, upstream, server } = await setUp(t);
    // The server's own list names its configured model.
    const own = (await (await fetch(`${server.url}/v1/models`)).json()).data.map((m) => m.id);
    const select = page.locator('[data-testid=model-select]');
    const typed = page.locator('[data-testid=model-input]');
    await page.waitForFunction((id) => document.querySelector('[data-testid=model-select]').value === id, own[0]);
    assert.equal(await typed.isVisible(), false);

    // A server that lists the upstream's models offers all of them.
    let listed = ['model-a', 'model-b', 'model-c'];
    await page.route('**/v1/models', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ object: 'list', data: listed.map((id) => ({ id, object: 'model' })) }),
    }));
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=model-select] option').length === 4);
    assert.deepEqual(await select.locator('option').allTextContents(), [...listed, 'Other model…']);
    assert.equal(await select.inputValue(), 'model-a');
    const sentModel = async (question) => {
      const requests = await upstream.requests();
      return requests.filter((r) => JSON.stringify(r.body.messages ?? '').includes(question)).at(-1)?.body.model;
    };
    await ask(page, 'first question');
    await answered(page);
    assert.equal(await sentModel('first question'), 'model-a');

    // Picked with the keyboard, the model holds for this conversation's next questions.
    await select.focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await select.inputValue(), 'model-b');
    await ask(page, 'second question');
    await answered(page, 2);
    assert.equal(await sentModel('second question'), 'model-b');

    // A new chat starts with the model picked last; "Other model…" takes a typed name.
    await page.click('[data-testid=new-chat]');
    assert.equal(await select.inputValue(), 'model-b');
    await select.selectOption({ label: 'Other model…' });
    assert.equal(await typed.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('my-own-model');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('[data-testid=input]').evaluate((el) => el === document.activeElement), true);
    await ask(page, 'third question');
    await answered(page);
    assert.equal(await sentModel('third question'), 'my-own-model');
    await h.expectNoViolations(page, 'model picker with a typed name');

    // Each conversation shows its own model, also after a reload.
    await page.reload();
    const open = (title) => page.locator('[data-testid=conversation]', { hasText: title }).locator('.conversation-title').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=model-select] option').length === 4);
    assert.equal(await select.inputValue(), '\u0000other');
    assert.equal(await typed.inputValue(), 'my-own-model');
    await open('first question');
    assert.equal(await select.inputValue(), 'model-b');
    assert.equal(await typed.isVisible(), false);

    // A server that lists nothing leaves the name to be typed.
    listed = [];
    await page.reload();
    await typed.waitFor();
    assert.equal(await select.isVisible(), false);
    assert.equal(await typed.inputValue(), 'model-b');
    await typed.fill('typed-when-none-listed');
    await typed.press('Enter');
    await ask(page, 'fourth question');
    await answered(page, 3);
    assert.equal(await sentModel('fourth question'), 'typed-when-none-listed');
    await h.expectNoViolations(page, 'model name typed when the server lists none');
  });

  test('a thinking model’s reasoning streams into a closed Thinking block; tokens show under the answer', async (t) => {
    const reasoning = [{ reasoning_content: 'Let me look ' }, { reasoning_content: 'at the numbers.' }, { reasoning: ' Two and three make five.' }];
    const { page, upstream } = await setUp(t, {
      script: [{ when_contains: 'think first', stream_deltas: reasoning, stream_chunks: ['The answer ', 'is **5**.'], event_delay_ms: 400, times: 1 }],
    });
    await ask(page, 'think first');
    const answer = lastAnswer(page);
    const thinking = answer.locator('[data-testid=thinking]');
    const thought = answer.locator('[data-testid=thinking-text]');
    await page.waitForFunction(() => document.querySelector('[data-testid=thinking-text]')?.textContent.includes('Let me look'));
    assert.equal(await thinking.evaluate((el) => el.open), false, 'closed while it streams');
    assert.equal(await thinking.locator('summary').textContent(), 'Thinking…');
    assert.equal((await thought.textContent()).includes('five'), false, 'the rest has not arrived yet');
    assert.equal(await answer.locator('.body').textContent(), '', 'no answer text yet');
    await page.waitForFunction(() => document.querySelector('[data-testid=thinking-text]')?.textContent.includes('five'));
    await answered(page);

    assert.equal(await thought.textContent(), 'Let me look at the numbers. Two and three make five.');
    assert.equal(await thinking.locator('summary').textContent(), 'Thinking');
    assert.equal(await thinking.evaluate((el) => el.open), false);
    assert.equal((await answer.locator('.body').textContent()).trim(), 'The answer is 5.');
    assert.equal(await answer.locator('.body strong').textContent(), '5');
    assert.equal(await thinking.evaluate((el) => Boolean(el.compareDocumentPosition(el.parentElement.querySelector('.body')) & Node.DOCUMENT_POSITION_FOLLOWING)), true, 'above the answer');
    assert.equal(await answer.locator('[data-testid=usage]').textContent(), 'Tokens: 11 prompt · 7 completion');
    const asked = (await upstream.requests()).filter((r) => JSON.stringify(r.body.messages ?? '').includes('think first'));
    assert.deepEqual(asked.at(-1).body.stream_options, { include_usage: true });

    // Opened with the keyboard; the reasoning is never sent back as part of the answer.
    await thinking.locator('summary').focus();
    await page.keyboard.press('Enter');
    assert.equal(await thinking.evaluate((el) => el.open), true);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => { document.documentElement.dataset.theme = th; }, theme);
      await h.expectNoViolations(page, `Thinking block open, ${theme}`);
    }
    await ask(page, 'and then?');
    await answered(page, 2);
    const next = (await upstream.requests()).filter((r) => JSON.stringify(r.body.messages ?? '').includes('and then?')).at(-1);
    assert.deepEqual(next.body.messages.filter((m) => m.role === 'assistant').map((m) => m.content), ['The answer is **5**.']);
    assert.equal(await page.locator('[data-testid=thinking]').count(), 1, 'an answer without reasoning has no block');

    await page.reload();
    await lastAnswer(page).locator('[data-testid=usage]').waitFor();
    assert.equal(await page.locator('[data-testid=thinking]').evaluate((el) => el.open), true, 'kept open');
    assert.equal(await page.locator('[data-testid=thinking-text]').textContent(), 'Let me look at the numbers. Two and three make five.');
  });
});
