// How an answer is drawn: its body (Markdown drawn as it streams, only what changed drawn
// again), its "Thinking" block, its passages with the citations that link to them, and the
// message list following new text while the reader is at its bottom.
import { getJSON } from './api.js';
import { linkCitations, showNumberedLines } from './citations.js';
import { $, baseName, button, element } from './dom.js';
import { explainError } from './errors.js';
import * as exchange from './exchange.js';
import { t } from './i18n.js';
import { MarkdownView } from './markdown.js';
import { redraw, state } from './state.js';

// The rendered body of each assistant message shown so far.
const views = new WeakMap();

function sourceHead(s) {
  return `${exchange.citeLabel(s, baseName(s.path))} · ${s.id}`;
}

// A key for each message shown, for the ids of its passages (citations link to them).
const messageKeys = new WeakMap();
let messagesKeyed = 0;
function keyOf(message) {
  if (!messageKeys.has(message)) messageKeys.set(message, `m${++messagesKeyed}`);
  return messageKeys.get(message);
}

function passageId(message, index) {
  return `passage-${keyOf(message)}-${index + 1}`;
}

// Where a passage's text is shown, hidden until the reader opens it.
function passageText(s) {
  const text = element('pre', 'source-text');
  text.hidden = true;
  text.dataset.testid = 'source-text';
  text.tabIndex = 0;
  text.setAttribute('role', 'region');
  text.setAttribute('aria-label', t('passage-label', { name: baseName(s.path) }));
  return text;
}

// One passage of an answer: its head names the file and where the passage lies; a click shows
// its text, read from the server the first time.
function passageItem(message, s, index) {
  const item = element('li', 'source');
  item.dataset.testid = 'source';
  item.id = passageId(message, index);
  const head = button(`[${index + 1}] ${sourceHead(s)}`, { className: 'source-head' });
  head.dataset.testid = 'source-head';
  head.title = s.path;
  const text = passageText(s);
  head.setAttribute('aria-expanded', 'false');
  const key = `${s.path}|${s.id}`;
  const showPassage = async () => {
    text.hidden = false;
    head.setAttribute('aria-expanded', 'true');
    if (text.dataset.loaded) return;
    const q = new URLSearchParams({ path: s.path, start: s.start_byte, end: s.end_byte });
    try {
      const p = await getJSON(`/api/passage?${q}`, state.settings);
      showNumberedLines(text, p.text + (p.truncated ? '\n…' : ''), p.lines?.[0] ?? s.lines?.[0]);
      text.dataset.loaded = '1';
    } catch (e) {
      text.textContent = t('passage-failed', { reason: explainError(e).text });
    }
  };
  head.addEventListener('click', () => {
    if (text.hidden) {
      message.openPassages.push(key);
      showPassage();
    } else {
      message.openPassages = message.openPassages.filter((k) => k !== key);
      text.hidden = true;
      head.setAttribute('aria-expanded', 'false');
    }
  });
  if (message.openPassages.includes(key)) showPassage();
  item.openPassage = () => {
    if (text.hidden) head.click();
    return head;
  };
  item.append(head, text);
  return item;
}

// The passages an answer was given, in a box that stays open or closed as the reader left it.
export function renderSources(container, message) {
  const sources = message.sources;
  const box = element('details', 'sources');
  box.dataset.testid = 'sources';
  box.open = Boolean(message.sourcesOpen);
  box.addEventListener('toggle', () => { message.sourcesOpen = box.open; });
  message.openPassages ??= [];
  box.append(element('summary', null,
    t('passages', { n: sources.length, files: new Set(sources.map((s) => s.path)).size })));
  const list = element('ul');
  for (const [index, s] of sources.entries()) list.append(passageItem(message, s, index));
  box.append(list);
  container.append(box);
}

// The rendered parts of an answer, kept across redraws so that only what changed renders again:
// its body, and the "Thinking" block of a model that reasons before it answers.
export function viewOf(message) {
  let entry = views.get(message);
  if (!entry) {
    const node = element('article', 'message assistant');
    node.dataset.testid = 'message-assistant';
    const body = element('div', 'body');
    // A long answer that arrived faster than it could be drawn is drawn over several frames.
    const view = new MarkdownView(body, {
      onDraw: () => {
        if (!body.isConnected) return;
        followIfAtBottom();
        linkWhenDrawn(entry, message);
      },
    });
    entry = { node, body, view, thinking: null, cited: null };
    views.set(message, entry);
  }
  return entry;
}

// Links the citation markers of a finished answer once all of its text is drawn.
export function linkWhenDrawn(entry, message) {
  if (message.pending || !message.sources?.length || entry.view.text !== (message.content || '')) return;
  if (entry.cited?.content === message.content && entry.cited?.sources === message.sources) return;
  entry.cited = { content: message.content, sources: message.sources };
  linkCitations(entry.body, message.sources, (index) => passageId(message, index));
}

// Opens the passage a citation link names, scrolls it into view and moves the focus to it.
function followCitation(link) {
  const item = document.getElementById(link.hash.slice(1));
  if (!item) return;
  const box = item.closest('details');
  if (box && !box.open) box.open = true;
  const head = item.openPassage?.();
  item.scrollIntoView({ block: 'nearest' });
  head?.focus({ preventScroll: true });
}

function thinkingBlock(message) {
  const box = element('details', 'thinking');
  box.dataset.testid = 'thinking';
  const summary = element('summary');
  const text = element('div', 'thinking-text');
  text.dataset.testid = 'thinking-text';
  box.append(summary, text);
  box.addEventListener('toggle', () => { message.thinkingOpen = box.open; });
  return { box, summary, text, shown: 0 };
}

// Brings an answer's view up to its message; the reasoning grows by appending what is new.
export function updateView(entry, message) {
  if (message.reasoning) {
    if (!entry.thinking) {
      entry.thinking = thinkingBlock(message);
      // A block that begins while the answer is shown goes in above it at once.
      entry.body.parentNode?.insertBefore(entry.thinking.box, entry.body);
    }
    const th = entry.thinking;
    if (th.box.open !== Boolean(message.thinkingOpen)) th.box.open = Boolean(message.thinkingOpen);
    if (message.reasoning.length < th.shown) {
      th.text.textContent = '';
      th.shown = 0;
    }
    if (message.reasoning.length > th.shown) {
      th.text.append(message.reasoning.slice(th.shown));
      th.shown = message.reasoning.length;
    }
    const summary = message.pending && !message.content ? t('thinking-now') : t('thinking');
    if (th.summary.textContent !== summary) th.summary.textContent = summary;
  }
  entry.view.update(message.content || (message.pending && !message.reasoning ? '…' : ''));
}

function atBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 48;
}

function followIfAtBottom() {
  const box = $('messages');
  // A reader's scroll moves the list at once but reports itself only at the next frame; text
  // that arrives in between must not pull the view back down.
  if (box.scrollTop < state.autoTop && !atBottom(box)) state.follow = false;
  if (!state.follow) return;
  box.scrollTop = box.scrollHeight;
  state.autoTop = box.scrollTop;
}

// A streamed piece of an answer: only its own view changes, and only when its conversation is
// the one shown. Pieces are drawn together once per frame, however fast they arrive.
export function showAnswer(conversation, answer, whole = false) {
  if (conversation.id !== state.activeId) return;
  const entry = views.get(answer);
  if (!entry || whole || !entry.body.isConnected) {
    cancelAnimationFrame(showAnswer.frame);
    showAnswer.frame = 0;
    redraw.messages();
    return;
  }
  showAnswer.next = { conversation, answer };
  showAnswer.frame ||= requestAnimationFrame(() => {
    showAnswer.frame = 0;
    const { conversation: c, answer: a } = showAnswer.next;
    const shown = views.get(a);
    if (c.id !== state.activeId || !shown?.body.isConnected) return;
    updateView(shown, a);
    // A view still drawing follows the reader itself once its frame has drawn.
    if (!shown.view.frame) followIfAtBottom();
  });
}

// Citation links open their passage; a reader who scrolls up stops the list following new text.
export function wireAnswerView() {
  $('messages').addEventListener('click', (e) => {
    const link = e.target.closest?.('a.cite');
    if (!link) return;
    e.preventDefault();
    followCitation(link);
  });
  $('messages').addEventListener('scroll', () => { state.follow = atBottom($('messages')); }, { passive: true });
}
