// A long answer streamed as fast as the upstream can send it: the page keeps answering (no task
// of its main thread blocks it for long) and has drawn the whole answer soon after the stream
// ends, in headless Chromium against the real server and the fake upstream.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import * as h from './helpers.mjs';
import { longAnswer, pieces, watchLongTasks } from './long_markdown.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

// The page aims at no task over 200 ms and drawing done within twice the stream's time. A
// loaded 2-core machine (builds and tests beside the browser) stretches every task several
// times and the drawing after the stream, so the test allows margins for that; a page that
// parses the whole answer for each piece still fails them by far (its tasks grow to minutes),
// and the lexing count below checks the linear work exactly.
const LONGEST_TASK_MS = 500;
const EXTRA_MS = 6000;

// In the page: resolves with the time at which the answer is finished (its copy button shown)
// and all of its text drawn. It waits on the page's own changes rather than polling: a poll on
// every frame would search the whole long answer each time, on the page's own thread, and its
// work would be counted as the page's.
function whenDrawn() {
  const done = () => {
    const parts = [...(document.querySelector('[data-testid=message-assistant]')?.children ?? [])];
    const body = parts.find((p) => p.classList.contains('body'));
    const tools = parts.find((p) => p.classList.contains('tools'));
    return body && !body.hasAttribute('data-drawing') && tools?.querySelector('[data-testid=copy]');
  };
  return new Promise((resolve, reject) => {
    if (done()) resolve(performance.now());
    const watch = new MutationObserver(() => {
      if (!done()) return;
      watch.disconnect();
      resolve(performance.now());
    });
    watch.observe(document.getElementById('messages'), { subtree: true, childList: true, attributes: true, attributeFilter: ['data-drawing'] });
    setTimeout(() => reject(new Error('the answer was not drawn within 120 s')), 120000);
  });
}

describe('long answers', () => {
  test('a 200 KB answer at full speed never blocks the page and is drawn soon after it arrives', async (t) => {
    const dir = h.tempDir();
    const upstream = await h.startUpstream();
    const { text, sections } = longAnswer(200 * 1024);
    await upstream.script([{ when_contains: 'the long one', stream_chunks: pieces(text, 16) }]);
    const server = await h.startServer(upstream.url, dir.path);
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    t.after(async () => {
      await page.close();
      server.stop();
      upstream.stop();
      dir.remove();
    });
    await watchLongTasks(page);
    await page.goto(server.url);
    await page.fill('[data-testid=input]', 'the long one');
    const sent = await page.evaluate(() => performance.now());
    await page.keyboard.press('Enter');
    const answer = page.locator('[data-testid=message-assistant]');
    const done = await page.evaluate(whenDrawn);
    const f = await page.evaluate(({ from, done }) => {
      const stream = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/v1/chat/completions')).at(-1);
      return {
        streamMs: stream.responseEnd - stream.startTime,
        pageMs: done - stream.startTime,
        tasks: window.longTasks.filter((task) => task.start >= from).map((task) => Math.round(task.ms)),
        // when each began, after the stream's end
        at: window.longTasks.filter((task) => task.start >= from).map((task) => Math.round(task.start - stream.responseEnd)),
      };
    }, { from: sent, done });
    console.log(`stream ${Math.round(f.streamMs)} ms, page ${Math.round(f.pageMs)} ms, long tasks ${f.tasks.map((ms, i) => `${ms}@${f.at[i]}`).join(' ')}`);

    const body = answer.locator('.body');
    assert.match(await body.textContent(), /The end of the long answer\.\s*$/);
    assert.equal(await body.locator('h2, h3').count(), sections, 'every section was drawn');
    assert.equal(await body.locator('table').count(), Math.ceil((sections - 2) / 6));
    // Settled text is lexed once: the lexing stays a small multiple of the answer, where
    // lexing it all again for every piece would be thousands of times it.
    const lexed = Number(await body.getAttribute('data-lexed'));
    assert.ok(lexed < 20 * text.length, `${lexed} characters lexed for ${text.length}`);
    assert.ok(Math.max(0, ...f.tasks) <= LONGEST_TASK_MS, `long tasks ${f.tasks.join(', ')} ms`);
    // From the same start: the page is done drawing soon after the stream.
    assert.ok(f.pageMs <= 2 * f.streamMs + EXTRA_MS, `page ${Math.round(f.pageMs)} ms for a stream of ${Math.round(f.streamMs)} ms`);
    await h.expectNoViolations(page, 'a long answer');
  });
});
