// Bringing files in (drop, attach, paste), failures in plain words (a model server out of
// reach, a refused key, a 429 waited out and retried, a prompt too long, an unreadable file),
// and the small things of an answer (citation links, numbered passages, table alignment, the
// live region, who said what, the list by last use), in headless Chromium against the real
// server and the fake upstream. axe-core runs in every state visited.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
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

// A loopback port nothing listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A phrase of the instructions that go with the answer's request (and no pipeline prompt).
const ANSWER_PROMPT = '文档问答助手';

const lastAnswer = (page) => page.locator('[data-testid=message-assistant]').last();

async function finished(page) {
  await lastAnswer(page).locator('[data-testid=copy]').waitFor();
}

// Drops files made in the page on it, as a file manager's drag does.
async function dropFiles(page, files) {
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const { name, text, type } of list) dt.items.add(new File([text], name, { type }));
    return dt;
  }, files);
  await page.dispatchEvent('body', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('body', 'drop', { dataTransfer: transfer });
}

describe('bringing files in', () => {
  test('a dropped file is uploaded, named in the message and answered from', async (t) => {
    const { dir, page } = await setUp(t, {
      // Only the answer's own request carries the assistant's instructions; the pipeline's
      // indexing and selection prompts are left to the fake upstream's cooperative replies.
      script: [{ when_contains: ANSWER_PROMPT, content: 'We ship on Friday [1].' }],
    });
    await dropFiles(page, [{ name: 'launch plan.md', text: '# Launch\nWe ship on Friday.\n', type: 'text/markdown' }]);
    const stored = path.join(dir.path, 'data', 'uploads', 'launch plan.md');
    const input = page.locator('[data-testid=input]');
    await page.waitForFunction(() => document.querySelector('[data-testid=input]').value.includes('launch plan.md'));
    // A name with a blank is quoted, as the server reads it.
    assert.equal((await input.inputValue()).trim(), `@"${stored}"`);
    assert.equal(readFileSync(stored, 'utf8'), '# Launch\nWe ship on Friday.\n');
    await h.expectNoViolations(page, 'file dropped');

    await input.press('End');
    await input.type('when do we ship?');
    await page.keyboard.press('Enter');
    await finished(page);
    assert.match(await lastAnswer(page).textContent(), /We ship on Friday/);
    assert.equal(await lastAnswer(page).locator('[data-testid=source]').count(), 1);
    assert.equal(await page.locator('[data-testid=notice]').count(), 0);
    // The title keeps the question's words, not the reference.
    assert.equal(await page.locator('[data-testid=chat-title]').textContent(), 'when do we ship?');
    await h.expectNoViolations(page, 'dropped file answered');
  });

  test('the attach button and a pasted image add files the same way', async (t) => {
    const { dir, page } = await setUp(t);
    await page.locator('[data-testid=attach]').focus();
    assert.equal(await page.locator('[data-testid=attach]').getAttribute('aria-label'), 'Attach files');
    await page.setInputFiles('[data-testid=attach-input]', [
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('first') },
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('second') },
    ]);
    const uploads = path.join(dir.path, 'data', 'uploads');
    await page.waitForFunction(() => document.querySelector('[data-testid=input]').value.includes('notes (2).txt'));
    assert.equal((await page.locator('[data-testid=input]').inputValue()).trim(),
      `@${uploads}/notes.txt @"${uploads}/notes (2).txt"`);
    assert.equal(readFileSync(path.join(uploads, 'notes (2).txt'), 'utf8'), 'second');

    await page.fill('[data-testid=input]', '');
    await page.locator('[data-testid=input]').focus();
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'image.png', { type: 'image/png' }));
      document.querySelector('[data-testid=input]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => /pasted-.*\.png/.test(document.querySelector('[data-testid=input]').value));
    const named = /@(\S+\.png)/.exec(await page.locator('[data-testid=input]').inputValue())[1];
    assert.ok(named.startsWith(`${uploads}/pasted-`), named);
    assert.ok(existsSync(named));
    await h.expectNoViolations(page, 'attached and pasted');

    // "~/" is the home folder, in the @ menu as in messages.
    await page.fill('[data-testid=input]', '');
    await page.locator('[data-testid=input]').type('@~');
    const home = page.locator('[data-testid=mention-item]', { hasText: '@~/' });
    await home.waitFor();
    await home.click();
    assert.equal(await page.locator('[data-testid=input]').inputValue(), '@~/');
    const realHome = path.resolve(process.env.HOME);
    const listed = await page.evaluate(async () => (await fetch('/api/complete?prefix=~/')).json());
    assert.equal(listed.folder, realHome);
  });
});

describe('failures in plain words', () => {
  test('too many requests: a countdown from Retry-After, then the question is asked again', async (t) => {
    const { upstream, page } = await setUp(t, {
      script: [
        { when_contains: 'busy day', status: 429, raw_body: '{"error":{"message":"Rate limit reached"}}', headers: { 'Retry-After': '2' }, times: 1 },
        { when_contains: 'busy day', content: 'Answered after the wait.' },
      ],
    });
    await ask(page, 'a busy day?');
    const countdown = page.locator('[data-testid=retry-countdown]');
    await countdown.waitFor();
    assert.match(await countdown.textContent(), /Trying again in [12] s/);
    await h.expectNoViolations(page, 'waiting out a 429');
    await finished(page);
    assert.match(await lastAnswer(page).textContent(), /Answered after the wait/);
    assert.equal(await page.locator('[data-testid=error]').count(), 0);
    assert.equal(await countdown.count(), 0);
    const asked = (await upstream.requests()).filter((r) => JSON.stringify(r).includes('busy day'));
    assert.equal(asked.length, 2, 'asked once more after the wait');
  });

  test('a refused key and a prompt too long', async (t) => {
    const { page } = await setUp(t, {
      script: [
        // Each request carries the earlier questions too: every refusal serves once.
        { when_contains: 'key check', status: 401, raw_body: '{"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}}', times: 1 },
        { when_contains: 'very long', times: 1, status: 400, raw_body: '{"error":{"message":"This model\'s maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}}' },
      ],
    });
    const error = () => lastAnswer(page).locator('[data-testid=error]');

    await ask(page, 'key check');
    await error().waitFor();
    assert.match(await error().textContent(), /refused the API key \(401\)\. Check DEEPSEEK_API_KEY/);
    assert.doesNotMatch(await error().textContent(), /\{/, 'no JSON in the words');
    // The server's own message stays reachable.
    await lastAnswer(page).locator('[data-testid=error-detail] summary').click();
    assert.match(await lastAnswer(page).locator('[data-testid=error-detail]').textContent(), /Incorrect API key/);
    await h.expectNoViolations(page, 'key refused');

    await ask(page, 'a very long question');
    await page.locator('[data-testid=message-assistant]').nth(1).locator('[data-testid=error]').waitFor();
    assert.match(await error().textContent(), /does not fit the model’s context window/);

    await h.expectNoViolations(page, 'errors shown');
  });

  test('a model server out of reach is named by its address', async (t) => {
    const address = `http://127.0.0.1:${await closedPort()}`;
    const { page } = await setUp(t, { env: { DEEPSEEK_BASE_URL: address } });
    await ask(page, 'anyone there?');
    const error = lastAnswer(page).locator('[data-testid=error]');
    await error.waitFor();
    assert.match(await error.textContent(), new RegExp(`model server at ${address.replace(/[.:/]/g, '\\$&')} cannot be reached`));
    assert.doesNotMatch(await error.textContent(), /Failed to connect/);
    // The live region says that the answer failed.
    await page.waitForFunction(() => /The answer failed/.test(document.getElementById('announcer').textContent));
    await h.expectNoViolations(page, 'model server out of reach');
  });

  test('the words follow the page language, and a file that cannot be read says why once', async (t) => {
    const { dir, page } = await setUp(t, {
      context: { locale: 'zh-CN' },
      script: [{ when_contains: 'key check', status: 403, raw_body: '{"error":{"message":"forbidden"}}', times: 1 }],
    });
    await ask(page, 'key check');
    await lastAnswer(page).locator('[data-testid=error]').waitFor();
    assert.match(await lastAnswer(page).locator('[data-testid=error]').textContent(), /模型服务器拒绝了 API 密钥（403）/);

    const locked = path.join(dir.path, 'gone', 'missing.md');
    await ask(page, `@${locked} 这是什么？`);
    const notice = page.locator('[data-testid=notice]').first();
    await notice.waitFor();
    const text = await notice.textContent();
    assert.equal(text.split(locked).length - 1, 1, `the path is named once: ${text}`);
    await h.expectNoViolations(page, 'zh errors');
  });
});

describe('answers', () => {
  test('citations link to their numbered passages; tables keep their alignment; who said what is announced', async (t) => {
    const { dir, page } = await setUp(t, {
      script: [{
        when_contains: ANSWER_PROMPT,
        content: 'The plan is to ship [1].\n\n| item | cost |\n|:--|--:|\n| a | 10 |\n| bb | 200 |\n',
      }],
    });
    const lines = Array.from({ length: 40 }, (_, i) => `line ${i + 1}: the plan is to ship`).join('\n');
    const file = dir.write('notes.md', `# Notes\n${lines}\n`);
    await ask(page, `@${file} what is the plan?`);
    await finished(page);

    const cite = lastAnswer(page).locator('[data-testid=cite]');
    assert.equal(await cite.count(), 1);
    assert.equal(await cite.textContent(), '1');
    await h.expectNoViolations(page, 'answer with citations');
    await cite.click();
    const text = lastAnswer(page).locator('[data-testid=source-text]').first();
    await text.locator('.line-number').first().waitFor();
    const first = Number((await text.locator('.line-number').first().textContent()).trim());
    assert.ok(first >= 1, 'the passage starts at a line number');
    assert.match(await text.textContent(), /the plan is to ship/);
    assert.ok(await text.isVisible());
    const head = lastAnswer(page).locator('[data-testid=source-head]').first();
    assert.match(await head.textContent(), /^\[1\] notes\.md, lines? \d+/);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'source-head');
    const box = await page.locator('[data-testid=messages]').boundingBox();
    const shown = await head.boundingBox();
    assert.ok(shown.y >= box.y && shown.y + shown.height <= box.y + box.height, 'scrolled into view');

    const align = await lastAnswer(page).evaluate((node) =>
      [...node.querySelectorAll('tbody tr:first-child td')].map((td) => getComputedStyle(td).textAlign));
    assert.deepEqual(align, ['left', 'right']);

    assert.equal(await page.locator('[data-testid=message-user]').first().getAttribute('aria-label'), 'You');
    assert.equal(await lastAnswer(page).getAttribute('aria-label'), 'Assistant');
    await page.waitForFunction(() => /Answer ready: The plan is to ship/.test(document.getElementById('announcer').textContent));
    assert.equal(await page.locator('#announcer').getAttribute('aria-live'), 'polite');

    const group = page.locator('[data-testid=day-group]');
    assert.equal(await group.count(), 1);
    assert.equal(await group.getAttribute('data-group'), 'today');
    assert.match(await group.textContent(), /Today/);
    assert.equal(await page.locator('[data-testid=chat-title]').textContent(), 'what is the plan?');
    await h.expectNoViolations(page, 'passage opened from a citation');
  });
});

describe('edits and versions', () => {
  test('an edited question continues from there; both questions and both answers stay reachable', async (t) => {
    const { page } = await setUp(t, {
      script: [
        { when_contains: 'first wording', content: 'Answer to the first wording.' },
        { when_contains: 'second wording', content: 'Answer to the second wording.', times: 1 },
        { when_contains: 'second wording', content: 'Another answer to the second wording.' },
      ],
    });
    await ask(page, 'the first wording?');
    await finished(page);
    await ask(page, 'a follow-up in the first wording');
    await page.locator('[data-testid=message-assistant]').nth(1).locator('[data-testid=copy]').waitFor();

    await page.locator('[data-testid=message-user]').first().locator('[data-testid=edit]').click();
    const edit = page.locator('[data-testid=edit-input]');
    assert.equal(await edit.inputValue(), 'the first wording?');
    await h.expectNoViolations(page, 'editing a question');
    await edit.fill('the second wording?');
    await page.locator('[data-testid=edit-send]').click();
    await finished(page);
    // The conversation goes on from the edited question: the follow-up is in its old version.
    assert.equal(await page.locator('[data-testid=message-user]').count(), 1);
    assert.match(await lastAnswer(page).textContent(), /Answer to the second wording/);
    const question = page.locator('[data-testid=message-user]').first();
    assert.equal(await question.locator('[data-testid=version-label]').textContent(), '2/2');
    await h.expectNoViolations(page, 'edited question, version 2 of 2');

    await question.locator('[data-testid=version-prev]').click();
    assert.equal(await page.locator('[data-testid=message-user]').count(), 2);
    assert.match(await page.locator('[data-testid=message-user]').first().textContent(), /the first wording\?/);
    assert.match(await lastAnswer(page).textContent(), /Answer to the first wording/);
    assert.equal(await page.locator('[data-testid=message-user]').first().locator('[data-testid=version-label]').textContent(), '1/2');

    await page.locator('[data-testid=message-user]').first().locator('[data-testid=version-next]').click();
    assert.equal(await page.locator('[data-testid=message-user]').count(), 1);
    // Regenerate keeps the answer it replaces as a version of its own.
    await page.locator('[data-testid=regenerate]').click();
    await page.waitForFunction(() => /Another answer/.test([...document.querySelectorAll('[data-testid=message-assistant]')].at(-1)?.textContent ?? ''));
    await finished(page);
    const answer = lastAnswer(page);
    assert.equal(await answer.locator('[data-testid=version-label]').textContent(), '2/2');
    await answer.locator('[data-testid=version-prev]').click();
    assert.match(await lastAnswer(page).textContent(), /Answer to the second wording/);
    assert.doesNotMatch(await lastAnswer(page).textContent(), /Another answer/);
    // The versions are kept with the conversation across a reload.
    await page.reload();
    assert.equal(await lastAnswer(page).locator('[data-testid=version-label]').textContent(), '1/2');
    await h.expectNoViolations(page, 'answer versions after reload');
  });
});
