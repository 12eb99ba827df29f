// The chat page keeps its conversations on the server: they come back after the browser's data
// is cleared, conversations of this browser from before move to the server once, and a failure to
// save is shown and tried again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import * as h from './helpers.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

async function setUp(t, { script = [] } = {}) {
  const dir = h.tempDir();
  const upstream = await h.startUpstream();
  await upstream.script(script);
  const server = await h.startServer(upstream.url, dir.path);
  const context = await browser.newContext();
  const page = await context.newPage();
  t.after(async () => {
    await context.close();
    server.stop();
    upstream.stop();
    dir.remove();
  });
  return { server, context, page };
}

async function ask(page, text) {
  await page.fill('[data-testid=input]', text);
  await page.keyboard.press('Enter');
  await page.locator('[data-testid=regenerate]').waitFor();
}

async function saved(server) {
  const res = await fetch(`${server.url}/api/conversations`);
  assert.equal(res.status, 200);
  return (await res.json()).conversations;
}

async function savedDocument(server, id) {
  const res = await fetch(`${server.url}/api/conversations/${encodeURIComponent(id)}/document`);
  return res.status === 200 ? (await res.json()).conversation : null;
}

// Waits until the server holds a conversation for which check(document) is true.
async function untilSaved(server, check) {
  for (;;) {
    for (const s of await saved(server)) {
      const doc = await savedDocument(server, s.id);
      if (doc && check(doc)) return doc;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const titles = (page) => page.locator('[data-testid=conversation] .conversation-title').allTextContents();

describe('conversations on the server', () => {
  test('come back after the browser data is cleared', async (t) => {
    const { server, page } = await setUp(t, {
      script: [{ when_contains: 'first question', stream_chunks: ['First answer'] }],
    });
    await page.goto(server.url);
    await ask(page, 'first question');
    const doc = await untilSaved(server, (d) => d.messages?.at(-1)?.content === 'First answer');
    assert.equal(doc.messages[0].content, 'first question');

    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.locator('[data-testid=conversation]', { hasText: 'first question' }).waitFor();
    await page.locator('[data-testid=conversation] .conversation-title').first().click();
    await page.locator('[data-testid=message-assistant]', { hasText: 'First answer' }).waitFor();
    await h.expectNoViolations(page, 'conversation loaded from the server');
  });

  test('move from this browser to the server once, without loss', async (t) => {
    const { server, page } = await setUp(t);
    const old = [
      { id: 'old-one', title: 'Old one', createdAt: 1, messages: [{ role: 'user', content: 'kept question' }, { role: 'assistant', content: 'kept answer' }] },
      { id: 'old-two', title: 'Old two', createdAt: 2, model: 'm2', messages: [{ role: 'user', content: 'second question' }] },
      // The server refuses this id: the conversation stays in this browser and is tried again.
      { id: 'bad:id', title: 'Refused', createdAt: 3, messages: [{ role: 'user', content: 'stays here' }] },
    ];
    // Seeded before the page's own script runs, as an older page would have left it.
    await page.addInitScript((list) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('quirevo.conversations', JSON.stringify(list));
        sessionStorage.setItem('seeded', '1');
      }
    }, old);
    await page.goto(server.url);
    await untilSaved(server, (d) => d.id === 'old-two');
    const one = await savedDocument(server, 'old-one');
    assert.deepEqual(one, old[0]);
    assert.equal((await savedDocument(server, 'old-two')).model, 'm2');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('quirevo.movedToServer') ?? '{}').ids?.length === 2);
    assert.deepEqual((await titles(page)).sort(), ['Old one', 'Old two', 'Refused']);
    const moved = await page.evaluate(() => JSON.parse(localStorage.getItem('quirevo.movedToServer')));
    assert.equal(moved.done, false, 'one is still to move');

    // Deleted on the server meanwhile: a moved conversation is not moved again.
    assert.equal((await fetch(`${server.url}/api/conversations/old-one`, { method: 'DELETE' })).status, 200);
    await page.reload();
    await page.locator('[data-testid=conversation]', { hasText: 'Old two' }).waitFor();
    await page.locator('[data-testid=conversation]', { hasText: 'Refused' }).waitFor();
    assert.deepEqual((await titles(page)).sort(), ['Old two', 'Refused']);
    assert.equal(await savedDocument(server, 'old-one'), null);
    await h.expectNoViolations(page, 'moved conversations');
  });

  test('a failure to save is shown and saving is tried again', async (t) => {
    const { server, page } = await setUp(t, {
      script: [{ when_contains: 'save me', stream_chunks: ['Saved answer'] }],
    });
    await page.goto(server.url);
    let refused = 0;
    await page.route('**/api/conversations/*/document', (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      refused += 1;
      return route.fulfill({ status: 507, contentType: 'application/json', body: '{"error":{"message":"disk full"}}' });
    });
    await ask(page, 'save me');
    const toast = page.locator('[data-testid=toast]');
    await toast.getByText(/could not be saved on the server \(507: disk full\)/).waitFor();
    assert.ok(refused >= 1);
    await h.expectNoViolations(page, 'save failure shown');
    assert.deepEqual(await saved(server), []);

    await page.unroute('**/api/conversations/*/document');
    const doc = await untilSaved(server, (d) => d.messages?.at(-1)?.content === 'Saved answer');
    assert.equal(doc.messages[0].content, 'save me');
    await toast.getByText('saved on the server again').waitFor();
  });

  test('a full browser storage loses no question', async (t) => {
    const { server, page } = await setUp(t, {
      script: [{ when_contains: 'after the quota', stream_chunks: ['Still answered'] }],
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // Every write to the browser's storage fails, as it does at the quota.
    await page.addInitScript(() => {
      Storage.prototype.setItem = function setItem() {
        throw new DOMException('quota', 'QuotaExceededError');
      };
    });
    await page.goto(server.url);
    await ask(page, 'after the quota');
    await page.locator('[data-testid=message-user]', { hasText: 'after the quota' }).waitFor();
    await untilSaved(server, (d) => d.messages?.at(-1)?.content === 'Still answered');
    assert.deepEqual(errors, []);
  });
});
