// How the chat page copes with a long streamed answer, in headless Chromium against the real
// server and the fake upstream: the stream's own time (first request byte to last response
// byte, as the browser's network layer saw it), the time until the page had drawn the whole
// answer, and the main thread's long tasks (over 50 ms) meanwhile. Prints figures; not a test.
//
//   node bench/page_long_answer.mjs [--bytes 185000] [--rate 6000] [--piece 16] [--bin build/bin]
//
// --rate is the answer's characters per second (0: as fast as the fake upstream sends);
// --piece the characters per streamed event; --bin the folder with quirevo (and dist/ beside
// it) and fake-upstream, so an older page can be measured with a binary copied beside its dist.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const arg = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.QUIREVO_BIN_DIR = path.resolve(arg('bin', path.join(root, 'build/bin')));
const bytes = Number(arg('bytes', 185000));
const rate = Number(arg('rate', 6000));
const piece = Number(arg('piece', 16));

const h = await import('../tests/e2e/helpers.mjs');
const { longAnswer, pieces, watchLongTasks } = await import('../tests/e2e/long_markdown.mjs');

const { text } = longAnswer(bytes);
const chunks = pieces(text, piece);
const dir = h.tempDir();
const upstream = await h.startUpstream();
await upstream.script([{
  when_contains: 'the long one', stream_chunks: chunks,
  event_delay_ms: rate > 0 ? Math.round((1000 * piece) / rate) : 0,
}]);
const server = await h.startServer(upstream.url, dir.path);
const browser = await h.launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await watchLongTasks(page);
  await page.goto(server.url);
  await page.fill('[data-testid=input]', 'the long one');
  const sent = await page.evaluate(() => performance.now());
  await page.keyboard.press('Enter');
  await page.locator('[data-testid=message-assistant] [data-testid=copy]').waitFor({ timeout: 900000 });
  const figures = await page.evaluate((from) => {
    const done = performance.now();
    const stream = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/v1/chat/completions')).at(-1);
    const tasks = window.longTasks.filter((t) => t.start >= from);
    return {
      streamMs: stream.responseEnd - stream.startTime,
      pageMs: done - from,
      count: tasks.length,
      busyMs: tasks.reduce((n, t) => n + t.ms, 0),
      maxMs: Math.max(0, ...tasks.map((t) => t.ms)),
      tasks: tasks.map((t) => `${Math.round(t.ms)} ms at ${((t.start - from) / 1000).toFixed(1)} s`),
    };
  }, sent);
  const shown = await page.locator('[data-testid=message-assistant] .body').textContent();
  const f = figures;
  console.log(`answer: ${text.length} characters in ${chunks.length} events, ${rate > 0 ? `${rate} characters/s` : 'full speed'}`);
  console.log(`stream ${(f.streamMs / 1000).toFixed(1)} s, page done after ${(f.pageMs / 1000).toFixed(1)} s ` +
    `(${(f.pageMs / f.streamMs).toFixed(2)}x); whole answer shown: ${shown.includes('The end of the long answer.')}`);
  console.log(`long tasks: ${f.count}, longest ${Math.round(f.maxMs)} ms, ${Math.round(f.busyMs)} ms in all ` +
    `(${((100 * f.busyMs) / f.pageMs).toFixed(1)}% of the page's time)`);
  if (process.argv.includes('--tasks')) console.log(f.tasks.join('\n'));
} finally {
  await browser.close();
  server.stop();
  upstream.stop();
  dir.remove();
}
