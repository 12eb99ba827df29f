// axe-core over every view of the chat page, in both themes and on a narrow screen: no violation
// of any rule axe runs by default (WCAG A/AA and best practices).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import * as h from './helpers.mjs';

const { expectNoViolations } = h;

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

async function setTheme(page, theme) {
  const current = await page.evaluate(() => document.documentElement.dataset.theme);
  if (current !== theme) await page.click('[data-testid=toggle-theme]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
}

describe('accessibility', () => {
  test('no axe violation on any view, in both themes and on a narrow screen', async (t) => {
    const dir = h.tempDir();
    const upstream = await h.startUpstream();
    const answer = [
      '### Answer', '', 'The warranty lasts **24 months** [see the terms](https://example.com/terms).', '',
      '##### Details', '',
      '| Part | Months |', '|---|---|', '| Motor | 24 |', '', 'Where $t = 24$ and', '',
      '$$m = \\frac{t}{12}$$', '',
      '```python', 'def months(years: int) -> int:', '    # two years by default', '    return years * 12  # "months"', '```',
      '', '- first point', '- second point', '', '> quoted text', '', 'Inline `code` too.',
    ].join('\n');
    await upstream.script([{ when_contains: '你是一个文档问答助手', content: answer }]);
    const server = await h.startServer(upstream.url, dir.path);
    const file = dir.write('docs/warranty.md', 'The warranty lasts 24 months from delivery.\n');
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    t.after(async () => {
      await context.close();
      server.stop();
      upstream.stop();
      dir.remove();
    });
    await page.goto(server.url);

    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await expectNoViolations(page, `first load, ${theme}`);
    }

    await setTheme(page, 'light');
    await page.fill('[data-testid=input]', `@${file} how long is the warranty?`);
    await page.keyboard.press('Enter');
    await page.locator('[data-testid=regenerate]').waitFor();
    const sources = page.locator('[data-testid=sources]');
    await sources.locator('summary').click();
    await sources.locator('[data-testid=source] button').click();
    await sources.locator('[data-testid=source-text]').getByText('The warranty lasts').waitFor();
    assert.equal(await page.locator('.hljs-keyword').count() > 0, true);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await expectNoViolations(page, `answer with passages and code, ${theme}`);
    }

    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      await page.fill('[data-testid=input]', '');
      await page.type('[data-testid=input]', `@${dir.path}/docs/`);
      await page.locator('[data-testid=mention-item]').first().waitFor();
      await expectNoViolations(page, `@ menu, ${theme}`);
      await page.keyboard.press('Escape');

      await page.click('[data-testid=open-files]');
      await page.locator('[data-testid=panel-file]').waitFor();
      await expectNoViolations(page, `Files, ${theme}`);
      await page.click('[data-testid=tab-library]');
      await page.locator('[data-testid=library-item]').waitFor();
      await expectNoViolations(page, `Library, ${theme}`);
      await page.click('[data-testid=close-panel]');

      await page.click('[data-testid=open-settings]');
      await page.locator('[data-testid=settings]').waitFor();
      await expectNoViolations(page, `Settings, ${theme}`);
      await page.keyboard.press('Escape');
    }

    await page.setViewportSize({ width: 390, height: 844 });
    for (const theme of ['light', 'dark']) {
      // The theme switch lives in the chat list, which is closed on a narrow screen.
      await page.click('[data-testid=toggle-sidebar]');
      await page.locator('[data-testid=close-sidebar]').waitFor();
      await setTheme(page, theme);
      await expectNoViolations(page, `narrow screen with the chat list open, ${theme}`);
      await page.click('[data-testid=close-sidebar]');
      await page.waitForFunction(() => !document.body.classList.contains('sidebar-open'));
      await expectNoViolations(page, `narrow screen, ${theme}`);
    }
  });

  test('the message box has a label and a visible focus ring', async (t) => {
    const dir = h.tempDir();
    const upstream = await h.startUpstream();
    const server = await h.startServer(upstream.url, dir.path);
    const page = await browser.newPage();
    t.after(async () => {
      await page.close();
      server.stop();
      upstream.stop();
      dir.remove();
    });
    await page.goto(server.url);
    const input = page.locator('[data-testid=input]');
    assert.equal(await page.locator('label[for=input]').textContent(), 'Message');
    await page.click('[data-testid=open-settings]');
    await page.keyboard.press('Escape');
    const box = page.locator('.composer-box');
    const unfocused = await box.evaluate((el) => getComputedStyle(el).boxShadow);
    await input.focus();
    const focused = await box.evaluate((el) => getComputedStyle(el).boxShadow);
    assert.notEqual(focused, unfocused);
    assert.notEqual(focused, 'none');
  });
});
