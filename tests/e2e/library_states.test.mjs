// The Library panel follows the files of folders kept fresh: a file that failed with its reason,
// a changed file waiting for its folder to be quiet, then being indexed, then indexed again, and
// the folder shown as watched. Headless Chromium against the real server and the fake upstream.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './helpers.mjs';

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const stateOf = (page, file) =>
  page.locator(`[data-testid=library-item][data-path="${file}"] [data-testid=library-state]`);

async function waitForState(page, file, wanted, timeout = 20000) {
  await page.locator(`[data-testid=library-item][data-path="${file}"] [data-testid=library-state][data-state=${wanted}]`)
    .waitFor({ timeout });
}

describe('library panel', () => {
  test('shows failed, changed and waiting, indexing and indexed files of a watched folder', async (t) => {
    const dir = h.tempDir();
    const upstream = await h.startUpstream();
    // The second version's summaries come slowly, so its indexing can be seen.
    await upstream.script([{ when_contains: 'second version', delay_ms: 2500, content: 'the second version' }]);
    const server = await h.startServer(upstream.url, dir.path, {
      // A converter that always fails, and a folder quiet for four seconds before indexing.
      MARKITDOWN_CMD: '/bin/false',
      WATCH_QUIET_MS: '4000',
    });
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    t.after(async () => {
      await ctx.close();
      server.stop();
      upstream.stop();
      dir.remove();
    });
    const notes = dir.write('notes/a.txt', 'alpha, the first version\n');
    const broken = dir.write('notes/broken.docx', 'not really a document');
    const folder = path.dirname(notes);
    await page.goto(server.url);
    await page.fill('[data-testid=input]', `@${folder}/ what does alpha say?`);
    await page.keyboard.press('Enter');
    await page.locator('[data-testid=message-assistant] [data-testid=copy]').first().waitFor();

    await page.click('[data-testid=open-library]');
    await waitForState(page, notes, 'indexed');
    assert.equal(await stateOf(page, notes).textContent(), 'Indexed');
    // The failed document is listed with its reason once its folder has been looked at.
    await waitForState(page, broken, 'failed');
    const reason = page.locator(`[data-testid=library-item][data-path="${broken}"] [data-testid=library-reason]`);
    assert.match(await reason.textContent(), /^Failed: .+/);
    const watched = page.locator('[data-testid=library-folder]', { hasText: folder });
    assert.equal(await watched.getAttribute('data-state'), 'watched');
    assert.match(await watched.textContent(), /Watched/);

    const asking = async () => (await upstream.requests()).filter((r) =>
      JSON.stringify(r.body).includes('what does alpha say')).length;
    const askedBefore = await asking();
    // A change: waiting for the folder to be quiet, then indexing, then indexed as it is now.
    writeFileSync(notes, 'alpha, the second version, longer than the first\n');
    await waitForState(page, notes, 'changed');
    assert.equal(await stateOf(page, notes).textContent(), 'Changed, waiting');
    await waitForState(page, notes, 'indexing');
    await waitForState(page, notes, 'indexed');
    const library = await (await fetch(`${server.url}/api/files`)).json();
    const entry = library.files.find((f) => f.path === notes);
    assert.equal(entry.size, 'alpha, the second version, longer than the first\n'.length);
    // Nobody asked again: the panel's states came from the background.
    assert.equal(await asking(), askedBefore);
  });
});
