// Answers that survive a reload: the server finishes an answer whose page went away and keeps
// it with the conversation; the page that comes back shows it, following it live while it is
// still written, and its Stop button stops it on the server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from '../support/processes.mjs';
import * as h from './helpers.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

function setUp(t, { env = {}, script = [] } = {}) {
  return h.openPage(browser, t, { env, script });
}

const { ask } = h;

// The server's record of the only conversation's latest answer.
async function record(server, page) {
  const id = await page.locator('[data-testid=conversation]').first().getAttribute('data-id');
  const res = await fetch(`${server.url}/api/conversations/${encodeURIComponent(id)}/answer`);
  return res.status === 200 ? res.json() : null;
}

// The saved document's last message, once check(message) holds.
async function savedLast(server, page, check) {
  const id = await page.locator('[data-testid=conversation]').first().getAttribute('data-id');
  return waitFor(async () => {
    const res = await fetch(`${server.url}/api/conversations/${encodeURIComponent(id)}/document`);
    const last = (await res.json()).conversation.messages.at(-1);
    return check(last) ? last : null;
  }, 15000, 'the saved answer');
}

const STORY = ['Once upon a time ', 'there was a server ', 'that **kept** its answers. ', 'The end.'];

describe('answers that survive a reload', () => {
  test('a reload mid-answer comes back to the whole answer', async (t) => {
    const { server, page } = await setUp(t, {
      // The first part arrives, then a pause in which the page is reloaded.
      script: [{ when_contains: 'tell a story', stream_chunks: STORY, stall_after: 2, stall_ms: 2500 }],
    });
    await ask(page, 'tell a story');
    const answer = page.locator('[data-testid=message-assistant] .body');
    await answer.getByText('Once upon a time').waitFor();
    await page.reload();
    // The page follows the answer the server goes on writing.
    await answer.getByText('Once upon a time').waitFor();
    assert.equal(await page.locator('[data-testid=stop]').isVisible(), true, 'Stop shows while it is written');
    await h.expectNoViolations(page, 'answer followed after a reload');
    await page.locator('[data-testid=regenerate]').waitFor({ timeout: 15000 });
    assert.equal((await answer.textContent()).trim(), 'Once upon a time there was a server that kept its answers. The end.');
    assert.equal(await answer.locator('strong').textContent(), 'kept');
    assert.equal(await page.locator('.message.assistant .note').count(), 0, 'not marked as stopped');
    await h.expectNoViolations(page, 'answer finished after a reload');
    const last = await savedLast(server, page, (m) => m.role === 'assistant' && !m.pending);
    assert.equal(last.content, STORY.join(''));
    assert.equal(last.stopped, undefined);
  });

  test('a reload while files are indexed leaves no empty stopped answer', async (t) => {
    const ctx = await setUp(t, { script: [] });
    const file = ctx.dir.write('slow/notes.md', 'notes that take a while to summarise\n');
    await ctx.upstream.script([
      { when_contains: '请用50-150字概括', delay_ms: 2500, content: 'a summary' },
    ]);
    await ask(ctx.page, `@${file} what is in it?`);
    const progress = ctx.page.locator('[data-testid=progress]');
    await progress.getByText('Indexing files: 0 of 1 done').waitFor({ timeout: 5000 });
    await ctx.page.reload();
    await progress.getByText('Indexing files').waitFor({ timeout: 5000 });
    await h.expectNoViolations(ctx.page, 'indexing followed after a reload');
    await ctx.page.locator('[data-testid=regenerate]').waitFor({ timeout: 15000 });
    const answer = ctx.page.locator('[data-testid=message-assistant]');
    // The fake upstream answers the final question with "answer".
    assert.equal((await answer.locator('.body').textContent()).trim(), 'answer');
    assert.equal(await answer.locator('.note').count(), 0, 'not marked as stopped');
    assert.equal(await answer.locator('[data-testid=source]').count() > 0, true, 'its passages are shown');
  });

  test('Stop after a reload stops the answer on the server', async (t) => {
    const { server, upstream, page } = await setUp(t, {
      script: [{ when_contains: 'tell a story', stream_chunks: STORY, stall_after: 2, stall_ms: 60000 }],
    });
    await ask(page, 'tell a story');
    const answer = page.locator('[data-testid=message-assistant]');
    await answer.getByText('Once upon a time').waitFor();
    await page.reload();
    await answer.getByText('Once upon a time').waitFor();
    await page.click('[data-testid=stop]');
    await answer.locator('.note').waitFor();
    const kept = await waitFor(async () => {
      const r = await record(server, page);
      return r && !r.running ? r : null;
    }, 5000, 'the stopped answer');
    assert.equal(kept.state, 'stopped');
    assert.equal(kept.content, 'Once upon a time ');
    // Only the one answer was asked for: nothing started it again.
    const asked = (await upstream.requests()).filter((r) => JSON.stringify(r).includes('tell a story'));
    assert.equal(asked.length, 1);
    const last = await savedLast(server, page, (m) => m.role === 'assistant' && m.stopped);
    assert.equal(last.content, 'Once upon a time ');
  });
});
