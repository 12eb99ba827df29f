// The Quirevo chat page.
import {
  AuthError, findReferences, getJSON, keptAnswer, listModels, postJSON, stopAnswer, streamChat,
} from './api.js';
import { linkCitations, showNumberedLines } from './citations.js';
import { explainError, isRateLimit, plainReason } from './errors.js';
import * as exchange from './exchange.js';
import { groupByLastUse, titleFrom } from './history.js';
import { language, pickLanguage, setLanguage, t, translatePage } from './i18n.js';
import { copyText, MarkdownView } from './markdown.js';
import { MentionMenu } from './mentions.js';
import * as store from './store.js';
import { droppedItems, pastedName, uploadItems } from './uploads.js';
import * as versions from './versions.js';

const $ = (id) => document.getElementById(id);

const state = {
  conversations: store.loadConversations(),
  settings: store.loadSettings(),
  activeId: store.activeId(),
  // Answers being prepared or streamed, by conversation: { controller, answer, question, progress }.
  runs: new Map(),
  panelTab: 'conversation',
  libraryTimer: 0, // the next refresh of the open library
  known: { files: [], folders: [] }, // the active conversation's files and folders
  query: '',
  follow: true, // the message list follows new text only while the reader is at its bottom
  autoTop: 0, // where the page itself last scrolled the message list to
  models: [], // the models the server offers, its own first
  leaving: false, // the page is being closed or reloaded: its answers go on on the server
};
// The rendered body of each assistant message shown so far.
const views = new WeakMap();

function active() {
  return state.conversations.find((c) => c.id === state.activeId);
}

function persist() {
  clearTimeout(persistSoon.timer);
  persistSoon.timer = null;
  noteUnsaved();
  store.saveConversations(state.conversations);
  store.setActiveId(state.activeId);
  saveSoon();
}

// ---- saving on the server ----------------------------------------------------------------

// What the server has of each conversation, as last sent or loaded: only what differs is sent.
const sent = new Map();
// Each conversation as this browser's copy had it when the page opened, for the changes made
// before the server's copy has been read.
const opened = new Map(state.conversations.map((c) => [c.id, JSON.stringify(store.documentOf(c))]));

function changedHere(c) {
  const doc = JSON.stringify(store.documentOf(c));
  return doc !== (sent.has(c.id) ? sent.get(c.id) : opened.get(c.id));
}

// Conversations changed here are noted, so that a reload before the server takes them keeps
// them rather than the server's older copy.
function noteUnsaved() {
  for (const c of state.conversations) {
    if (changedHere(c)) store.markUnsaved(c.id, true);
  }
}
// Nothing is sent before the server's copy has been read: this browser's copy may be older.
const saving = { timer: 0, running: false, failures: 0, synced: false };

function saveSoon(delay = 250) {
  if (saving.timer) return;
  saving.timer = setTimeout(saveChanges, delay);
}

// Sends every conversation that changed, and the deletions still to be made. A failure is shown
// and everything is tried again, later and later; until then the changes wait in this page (and
// in this browser's storage, where they fit).
async function saveChanges() {
  saving.timer = 0;
  if (!saving.synced) return undefined;  // sent once the server's copy is read
  if (saving.running) return saveSoon();
  saving.running = true;
  let failed = null;
  for (const c of [...state.conversations]) {
    const doc = JSON.stringify(store.documentOf(c));
    if (sent.get(c.id) === doc) continue;
    store.markUnsaved(c.id, true);
    try {
      c.serverMs = await store.saveToServer(c, state.settings);
      sent.set(c.id, doc);
      if (JSON.stringify(store.documentOf(c)) === doc) store.markUnsaved(c.id, false);
    } catch (e) {
      failed = e;
    }
  }
  for (const id of store.deletingIds()) {
    try {
      await store.deleteOnServer(id, state.settings);
      store.markDeleting(id, false);
    } catch (e) {
      failed = e;
    }
  }
  saving.running = false;
  if (failed) {
    saving.failures += 1;
    toast(t('save-failed', { reason: failed instanceof AuthError ? t('need-token') : failed.message }));
    saveSoon(Math.min(30000, 1000 * 2 ** saving.failures));
  } else if (saving.failures) {
    saving.failures = 0;
    toast(t('saved-again'));
  }
}

// Conversations kept in this browser from before the server kept them go to the server, once;
// one that cannot be sent stays here and is tried again at the next visit.
async function moveLocalConversations() {
  const toMove = store.notMovedYet(state.conversations);
  let remaining = toMove.length;
  if (!remaining) store.noteMoved(null, 0);
  for (const c of toMove) {
    try {
      c.serverMs = await store.saveToServer(c, state.settings);
      sent.set(c.id, JSON.stringify(store.documentOf(c)));
      remaining -= 1;
      store.noteMoved(c.id, remaining);
    } catch { /* tried again at the next visit */ }
  }
}

// The conversations as the server has them, this browser's copy used where it is current; kept
// besides: new ones and changes the server has not taken yet (also those made while loading),
// and those not moved yet.
async function loadFromServer() {
  const deleting = new Set(store.deletingIds());
  const listed = (await store.listSaved(state.settings)).filter((s) => !deleting.has(s.id));
  const atStart = new Map(state.conversations.map((c) => [c.id, c]));
  const fetched = new Map(await Promise.all(listed
    .filter((s) => atStart.get(s.id)?.serverMs !== s.updated_ms)
    .map(async (s) => [s.id, await store.loadSaved(s.id, state.settings).catch(() => null)])));
  const unsaved = new Set([...store.unsavedIds(), ...store.notMovedYet(state.conversations).map((c) => c.id)]);
  const keepLocal = (c) => state.runs.has(c.id) || unsaved.has(c.id) || changedHere(c);
  const now = new Map(state.conversations.map((c) => [c.id, c]));
  const merged = listed.map((s) => {
    const mine = now.get(s.id);
    const theirs = fetched.get(s.id);
    if (mine && keepLocal(mine)) return mine;
    const current = theirs ?? mine;
    // What the server has: sent again only once it changes here.
    if (current) sent.set(current.id, JSON.stringify(store.documentOf(current)));
    return current ?? null;
  }).filter(Boolean);
  const listedIds = new Set(listed.map((s) => s.id));
  const newer = state.conversations.filter((c) => !listedIds.has(c.id) && !deleting.has(c.id) && keepLocal(c));
  state.conversations = [...newer, ...merged];
}

async function syncWithServer(attempt = 0) {
  try {
    await moveLocalConversations();
    await loadFromServer();
  } catch (e) {
    toast(t('load-failed', { reason: e instanceof AuthError ? t('need-token') : e.message }));
    setTimeout(() => syncWithServer(attempt + 1), Math.min(30000, 1000 * 2 ** (attempt + 1)));
    return;
  }
  saving.synced = true;
  resumeAnswers();
  if (!active()) state.activeId = state.conversations[0]?.id ?? null;
  persist();
  render();
  refreshKnownFiles();
}

// While an answer streams it is saved at most once a second, so a reload keeps most of it
// without writing every conversation on every piece.
function persistSoon() {
  if (persistSoon.timer) return;
  persistSoon.timer = setTimeout(persist, 1000);
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(text, { testid, label, className, onClick } = {}) {
  const node = element('button', className, text);
  node.type = 'button';
  if (testid) node.dataset.testid = testid;
  if (label) {
    node.setAttribute('aria-label', label);
    node.title = label;
  }
  if (onClick) node.addEventListener('click', onClick);
  return node;
}

function baseName(path) {
  return path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function toast(text) {
  const box = $('toast');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { box.hidden = true; }, 4000);
}

// ---- theme and language ------------------------------------------------------------------

function applyTheme() {
  const theme = state.settings.theme ||
    (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
  document.documentElement.dataset.theme = theme;
}

function applyLanguage() {
  setLanguage(pickLanguage(state.settings.language));
  translatePage();
}

// ---- sidebar -----------------------------------------------------------------------------

function setSidebar(open) {
  document.body.classList.toggle('sidebar-open', open);
  $('backdrop').hidden = !open;
  $('toggle-sidebar').setAttribute('aria-expanded', String(open));
  if (open) $('close-sidebar').focus();
}

function sidebarIsOverlay() {
  return getComputedStyle($('toggle-sidebar')).display !== 'none';
}

// ---- conversations -----------------------------------------------------------------------

function newConversation() {
  const c = store.createConversation(t('new-chat-title'));
  // A new chat answers with the model picked last.
  if (state.settings.model) c.model = state.settings.model;
  state.conversations.unshift(c);
  return c;
}

function ensureConversation() {
  if (!active()) {
    const c = newConversation();
    state.activeId = c.id;
    persist();
  }
  return active();
}

function renderConversationList() {
  const list = $('conversations');
  const shown = state.conversations.filter((c) => exchange.matches(c, state.query));
  $('search-none').hidden = shown.length > 0 || !state.query;
  list.replaceChildren(...groupByLastUse(shown).map(({ group, label, items }) => {
    const li = element('li', 'day-group');
    li.dataset.testid = 'day-group';
    li.dataset.group = group;
    const name = element('div', 'day-label', label);
    name.id = `day-${group}`;
    const inner = element('ul', 'day-items');
    inner.setAttribute('aria-labelledby', name.id);
    inner.append(...items.map(conversationItem));
    li.append(name, inner);
    return li;
  }));
}

function conversationItem(c) {
  const li = element('li', c.id === state.activeId ? 'conversation active' : 'conversation');
  li.dataset.testid = 'conversation';
  li.dataset.id = c.id;
  const title = button(c.title, { className: 'conversation-title', onClick: () => switchTo(c.id) });
  if (c.id === state.activeId) title.setAttribute('aria-current', 'true');
  if (state.runs.has(c.id)) {
    const busy = element('span', 'busy-dot');
    busy.dataset.testid = 'busy';
    busy.title = t('busy');
    busy.append(element('span', 'visually-hidden', t('busy')));
    title.prepend(busy);
  }
  const rename = button('✎', {
    className: 'icon', testid: 'rename', label: `${t('rename')}: ${c.title}`,
    onClick: () => {
      const name = prompt(t('rename-prompt'), c.title);
      if (name && name.trim()) {
        c.title = name.trim();
        persist();
        render();
      }
    },
  });
  const remove = button('✕', {
    className: 'icon', testid: 'delete', label: `${t('delete')}: ${c.title}`,
    onClick: () => {
      if (!confirm(t('delete-confirm', { title: c.title }))) return;
      stopRun(c.id);
      state.conversations = state.conversations.filter((x) => x.id !== c.id);
      sent.delete(c.id);
      store.markUnsaved(c.id, false);
      store.markDeleting(c.id, true);
      if (state.activeId === c.id) state.activeId = state.conversations[0]?.id ?? null;
      persist();
      render();
      refreshKnownFiles();
    },
  });
  li.append(title, rename, remove);
  return li;
}

function switchTo(id) {
  state.activeId = id;
  $('model-select').dataset.typing = '';
  state.follow = true;
  persist();
  render();
  refreshKnownFiles();
  if (document.body.classList.contains('sidebar-open')) setSidebar(false);
}

// ---- messages ----------------------------------------------------------------------------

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

function renderSources(container, message) {
  const sources = message.sources;
  const box = element('details', 'sources');
  box.dataset.testid = 'sources';
  box.open = Boolean(message.sourcesOpen);
  box.addEventListener('toggle', () => { message.sourcesOpen = box.open; });
  message.openPassages ??= [];
  box.append(element('summary', null,
    t('passages', { n: sources.length, files: new Set(sources.map((s) => s.path)).size })));
  const list = element('ul');
  for (const [index, s] of sources.entries()) {
    const item = element('li', 'source');
    item.dataset.testid = 'source';
    item.id = passageId(message, index);
    const head = button(`[${index + 1}] ${sourceHead(s)}`, { className: 'source-head' });
    head.dataset.testid = 'source-head';
    head.title = s.path;
    const text = element('pre', 'source-text');
    text.hidden = true;
    text.dataset.testid = 'source-text';
    text.tabIndex = 0;
    text.setAttribute('role', 'region');
    text.setAttribute('aria-label', t('passage-label', { name: baseName(s.path) }));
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
    list.append(item);
  }
  box.append(list);
  container.append(box);
}

// Files that failed and references that could not be used, kept under the question.
function renderNotices(container, notices) {
  const box = element('div', 'notices');
  box.dataset.testid = 'notices';
  box.append(element('div', 'notices-title', t('notices')));
  const list = element('ul');
  for (const n of notices) {
    const li = element('li');
    li.dataset.testid = 'notice';
    // A notice without a path sums up the rest ("12 more references could not be used").
    if (n.path) li.append(element('code', null, n.path), document.createTextNode(` — ${plainReason(n.path, n.reason) || t('state-failed')}`));
    else li.textContent = n.reason;
    list.append(li);
  }
  box.append(list);
  container.append(box);
}

// The rendered parts of an answer, kept across redraws so that only what changed renders again:
// its body, and the "Thinking" block of a model that reasons before it answers.
function viewOf(message) {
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
function linkWhenDrawn(entry, message) {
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
function updateView(entry, message) {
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

function renderMessage(message, index, conversation) {
  let node;
  if (message.role === 'assistant') {
    const entry = viewOf(message);
    updateView(entry, message);
    node = entry.node;
    node.setAttribute('aria-label', t('role-assistant'));
    // The answer's body stays where it is (moving a long one would lay it all out again); the
    // parts around it are drawn anew.
    for (const child of [...node.children]) {
      if (child !== entry.body && child !== entry.thinking?.box) child.remove();
    }
    if (entry.body.parentNode !== node) node.append(entry.body);
    if (entry.thinking && entry.thinking.box.parentNode !== node) node.insertBefore(entry.thinking.box, entry.body);
    if (message.usage) {
      const usage = element('div', 'usage', t('usage', {
        prompt: message.usage.prompt_tokens, completion: message.usage.completion_tokens,
      }));
      usage.dataset.testid = 'usage';
      node.append(usage);
    }
  } else {
    node = element('article', `message ${message.role}`);
    node.dataset.testid = `message-${message.role}`;
    node.setAttribute('aria-label', message.role === 'user' ? t('role-user') : message.role);
    const body = element('div', 'body');
    node.append(body);
    body.textContent = message.content;
    if (message.notices?.length) renderNotices(node, message.notices);
  }
  if (message.waiting) {
    const wait = element('div', 'note', t('err-rate-wait', { n: message.waiting }));
    wait.dataset.testid = 'retry-countdown';
    wait.setAttribute('role', 'status');
    node.append(wait);
  }
  if (message.error) {
    const error = element('div', 'error', message.error);
    error.dataset.testid = 'error';
    error.setAttribute('role', 'alert');
    node.append(error);
    if (message.errorDetail && message.errorDetail !== message.error) {
      const more = element('details', 'error-detail');
      more.dataset.testid = 'error-detail';
      more.append(element('summary', null, t('error-details')), element('code', null, message.errorDetail));
      node.append(more);
    }
  }
  if (message.stopped) node.append(element('div', 'note', t('stopped')));
  if (message.versions?.length > 1 && !message.pending) node.append(versionSwitch(message, index, conversation));
  if (message.role === 'user' && !state.runs.has(conversation.id)) {
    const tools = element('div', 'tools');
    tools.append(button(t('edit'), { testid: 'edit', label: t('edit-label'), onClick: () => startEditing(node, index, conversation) }));
    node.append(tools);
  }
  if (message.role === 'assistant' && message.sources?.length) {
    renderSources(node, message);
    linkWhenDrawn(viewOf(message), message);
  }
  if (message.role === 'assistant' && !message.pending) {
    const tools = element('div', 'tools');
    tools.append(button(t('copy'), { testid: 'copy', onClick: (e) => copyText(message.content, e.currentTarget) }));
    if (index === conversation.messages.length - 1 && !state.runs.has(conversation.id)) {
      tools.append(button(t('regenerate'), { testid: 'regenerate', onClick: () => regenerate() }));
    }
    node.append(tools);
  }
  return node;
}

// "‹ 1/2 ›": steps through the versions of an edited question or a regenerated answer.
function versionSwitch(message, index, conversation) {
  const box = element('div', 'versions');
  box.setAttribute('role', 'group');
  box.setAttribute('aria-label', t('versions'));
  box.dataset.testid = 'versions';
  const k = message.version ?? 0;
  const n = message.versions.length;
  const go = (to) => {
    if (state.runs.has(conversation.id)) return;
    if (message.role === 'user') versions.showQuestionVersion(conversation.messages, index, to);
    else versions.showAnswerVersion(message, to);
    persist();
    render();
    document.querySelector(`[data-version-of="${index}"] [data-testid=${to < k ? 'version-prev' : 'version-next'}]`)?.focus();
  };
  box.dataset.versionOf = String(index);
  const prev = button('‹', { testid: 'version-prev', label: t('version-prev'), onClick: () => go(k - 1) });
  prev.disabled = k === 0;
  const next = button('›', { testid: 'version-next', label: t('version-next'), onClick: () => go(k + 1) });
  next.disabled = k === n - 1;
  const label = element('span', 'version-label', `${k + 1}/${n}`);
  label.dataset.testid = 'version-label';
  box.append(prev, label, next);
  return box;
}

// Turns a question into a form that sends its edited text.
function startEditing(node, index, conversation) {
  const message = conversation.messages[index];
  const form = element('form', 'edit-form');
  const area = element('textarea');
  area.value = message.content;
  area.dataset.testid = 'edit-input';
  area.setAttribute('aria-label', t('edit-label'));
  area.rows = Math.min(8, message.content.split('\n').length + 1);
  const send = element('button', 'primary', t('send'));
  send.type = 'submit';
  send.dataset.testid = 'edit-send';
  const cancel = button(t('cancel'), { testid: 'edit-cancel', onClick: () => render() });
  form.append(area, send, cancel);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    sendEdited(conversation, index, area.value);
  });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      render();
    }
  });
  node.replaceChildren(form);
  area.focus();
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

function renderMessages() {
  const conversation = active();
  const box = $('messages');
  const empty = $('empty-state');
  const keep = box.scrollTop;
  const nodes = conversation ? conversation.messages.map((m, i) => renderMessage(m, i, conversation)) : [];
  empty.hidden = nodes.length > 0;
  // Nodes already in place are left there, so long answers are not laid out again.
  const wanted = [empty, ...nodes];
  wanted.forEach((node, i) => {
    if (box.children[i] !== node) box.insertBefore(node, box.children[i] ?? null);
  });
  while (box.children.length > wanted.length) box.lastElementChild.remove();
  if (state.follow) {
    box.scrollTop = box.scrollHeight;
    state.autoTop = box.scrollTop;
  } else {
    box.scrollTop = keep;
  }
}

function renderComposer() {
  const busy = state.runs.has(state.activeId);
  $('send').hidden = busy;
  $('stop').hidden = !busy;
  renderProgress();
}

// ---- model picker ------------------------------------------------------------------------

const OTHER_MODEL = '\u0000other';

// The model a conversation answers with: its own, else the one picked last, else the server's.
function modelOf(conversation) {
  return conversation?.model || state.settings.model || state.models[0] || '';
}

// The picker offers the models the server lists; "Other model…" (or, when the server lists none,
// the name field alone) takes any name the upstream knows.
function renderModelPicker() {
  const select = $('model-select');
  const input = $('model-input');
  const current = modelOf(active());
  const listed = state.models.includes(current) || (!current && state.models.length);
  const options = state.models.map((id) => new Option(id, id));
  options.push(new Option(t('model-other'), OTHER_MODEL));
  select.replaceChildren(...options);
  const typing = select.dataset.typing === '1' || !listed;
  select.value = typing ? OTHER_MODEL : current || state.models[0];
  select.hidden = state.models.length === 0;
  input.hidden = !typing;
  if (typing && document.activeElement !== input) input.value = listed ? '' : current;
}

function pickModel(model) {
  const conversation = active();
  if (conversation) conversation.model = model;
  state.settings.model = model;
  store.saveSettings(state.settings);
  persist();
}

async function loadModels(options) {
  state.models = await listModels(state.settings, options);
  renderModelPicker();
}

function wireModelPicker() {
  const select = $('model-select');
  const input = $('model-input');
  select.addEventListener('change', () => {
    select.dataset.typing = select.value === OTHER_MODEL ? '1' : '';
    if (select.value === OTHER_MODEL) {
      renderModelPicker();
      input.focus();
      return;
    }
    pickModel(select.value);
    renderModelPicker();
  });
  input.addEventListener('change', () => pickModel(input.value.trim()));
  // Enter takes the name (it would otherwise send the message box's form).
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    $('input').focus();
  });
}

function render() {
  applyTheme();
  renderConversationList();
  $('chat-title').textContent = active()?.title ?? t('new-chat-title');
  $('export-menu').hidden = !active()?.messages.length;
  renderMessages();
  renderComposer();
  renderModelPicker();
  if (!$('panel').hidden) renderPanel();
}

// A streamed piece of an answer: only its own view changes, and only when its conversation is
// the one shown. Pieces are drawn together once per frame, however fast they arrive.
function showAnswer(conversation, answer, whole = false) {
  if (conversation.id !== state.activeId) return;
  const entry = views.get(answer);
  if (!entry || whole || !entry.body.isConnected) {
    cancelAnimationFrame(showAnswer.frame);
    showAnswer.frame = 0;
    renderMessages();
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

// ---- progress ----------------------------------------------------------------------------

function describeProgress(p) {
  if (p.step === 'indexing') {
    let text = t('prog-indexing', { done: p.files_done, total: p.files_total });
    if (p.files_failed) text += `, ${t('prog-failed', { n: p.files_failed })}`;
    return text;
  }
  if (p.step === 'retrieving') return t('prog-retrieving');
  if (p.step === 'preparing') return t('prog-preparing');
  if (p.step === 'answering') return t('prog-answering');
  return '';
}

function renderProgress() {
  const box = $('progress');
  const run = state.runs.get(state.activeId);
  const p = run?.progress;
  const text = p && !run.started ? describeProgress(p) : '';
  if (!text) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const line = element('div', 'progress-text', text);
  line.dataset.testid = 'progress-text';
  const parts = [line];
  if (p.files_total > 0) {
    const bar = element('div', 'progress-bar');
    bar.dataset.testid = 'progress-bar';
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-label', t('prog-label'));
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', String(p.files_total));
    const finished = p.files_done + p.files_failed;
    bar.setAttribute('aria-valuenow', String(finished));
    const fill = element('div', 'progress-fill');
    fill.style.width = `${Math.round((100 * finished) / p.files_total)}%`;
    bar.append(fill);
    parts.push(bar);
  }
  if (p.files?.length) {
    const list = element('ul', 'progress-files');
    for (const f of p.files.slice(0, 50)) {
      const li = element('li', `file-state state-${f.state}`);
      li.dataset.testid = 'file-state';
      li.dataset.state = f.state;
      li.title = f.path;
      li.append(element('span', 'file-name', baseName(f.path)),
        element('span', 'state-badge', t(`state-${f.state}`)));
      if (f.reason) li.append(element('span', 'state-reason', f.reason));
      // What a slow converter says it is doing ("OCR page 3 of 12").
      else if (p.current_detail && f.path === p.current_file && f.state === 'converting') {
        li.append(element('span', 'state-detail', p.current_detail));
      }
      list.append(li);
    }
    parts.push(list);
  }
  box.replaceChildren(...parts);
  box.hidden = false;
}

function watchProgress(conversationId, run) {
  let stopped = false;
  const tick = async () => {
    if (stopped || run.started) return;
    try {
      const p = await getJSON(`/api/progress/${encodeURIComponent(conversationId)}`, state.settings);
      // "done" and "idle" belong to an earlier request until this one has been received.
      if (!stopped && !run.started && p.step !== 'done' && p.step !== 'idle') {
        run.progress = p;
        if (conversationId === state.activeId) renderProgress();
      }
    } catch { /* the answer itself reports problems */ }
    setTimeout(tick, 400);
  };
  setTimeout(tick, 150);
  return () => { stopped = true; };
}

// What happened to the request's files, read once the answer has begun.
async function failedFiles(conversationId) {
  try {
    const p = await getJSON(`/api/progress/${encodeURIComponent(conversationId)}`, state.settings);
    return (p.files ?? []).filter((f) => f.state === 'failed').map((f) => ({ path: f.path, reason: f.reason || '' }));
  } catch {
    return [];
  }
}

// ---- sending -----------------------------------------------------------------------------

function askForToken() {
  return new Promise((resolve) => {
    const dialog = $('token-dialog');
    $('token-input').value = state.settings.token || '';
    dialog.returnValue = '';
    dialog.addEventListener('close', () => {
      if (dialog.returnValue === 'save' && $('token-input').value.trim()) {
        state.settings.token = $('token-input').value.trim();
        store.saveSettings(state.settings);
        resolve(true);
      } else {
        resolve(false);
      }
    }, { once: true });
    dialog.showModal();
  });
}

// The turns sent upstream: answers that failed, were never finished or are empty are left out,
// so the model never sees them as something it said.
function historyOf(messages) {
  return messages
    .filter((m) => m.role === 'user' || (!m.error && !m.pending && m.content))
    .map(({ role, content }) => ({ role, content }));
}

async function runAnswer(conversation, earlier = []) {
  const history = historyOf(conversation.messages);
  const question = [...conversation.messages].reverse().find((m) => m.role === 'user');
  // The server finishes the answer even when this page goes away, and keeps it under this name.
  const answer = { role: 'assistant', content: '', pending: true, answerId: store.newId() };
  versions.startAnswerVersion(answer, earlier);
  conversation.messages.push(answer);
  const controller = new AbortController();
  const run = { controller, answer, started: false, progress: null };
  state.runs.set(conversation.id, run);
  if (conversation.id === state.activeId) state.follow = true;
  persist();
  render();
  const stopWatching = watchProgress(conversation.id, run);
  try {
    let tokenAsked = false;
    for (let retries = 0; ; retries++) {
      try {
        await streamChat({
          settings: state.settings,
          model: modelOf(conversation),
          conversationId: conversation.id,
          keepAnswer: answer.answerId,
          messages: history,
          signal: controller.signal,
          onStart: (sources, notices) => {
            run.started = true;
            stopWatching();
            answer.sources = sources;
            if (question && notices.length) question.notices = notices;
            showAnswer(conversation, answer, true);
            renderComposer();
            failedFiles(conversation.id).then((failed) => {
              if (!failed.length || !question) return;
              const known = new Set((question.notices ?? []).map((n) => n.path));
              question.notices = [...(question.notices ?? []), ...failed.filter((f) => !known.has(f.path))];
              persist();
              showAnswer(conversation, answer, true);
            });
          },
          onDelta: (text) => {
            answer.content += text;
            persistSoon();
            showAnswer(conversation, answer);
          },
          onReasoning: (text) => {
            answer.reasoning = (answer.reasoning ?? '') + text;
            persistSoon();
            showAnswer(conversation, answer);
          },
          onUsage: (usage) => { answer.usage = usage; },
          onError: (message) => {
            answer.error = t('err-broke-off', { reason: message });
            showAnswer(conversation, answer, true);
          },
        });
        break;
      } catch (e) {
        if (e instanceof AuthError && !tokenAsked) {
          tokenAsked = true;
          if (await askForToken()) {
            loadModels({ again: true });
            continue;
          }
        }
        if (isRateLimit(e) && !run.started && retries < RATE_RETRIES) {
          await waitOut(e.retryAfter ?? RATE_WAIT_S, conversation, answer, controller.signal);
          continue;
        }
        throw e;
      }
    }
  } catch (e) {
    // A page being left keeps its answer pending: the server finishes it, and the page that
    // comes back shows it.
    if (state.leaving) return;
    if (e.name === 'AbortError') {
      answer.stopped = true;
    } else {
      const { text, detail } = explainError(e);
      answer.error = text;
      if (detail) answer.errorDetail = detail;
    }
  } finally {
    stopWatching();
    delete answer.waiting;
    // A stopped answer may end before the page stops reading it, with the stop's own error.
    if (run.stopping) {
      answer.stopped = true;
      delete answer.error;
    }
    if (!state.leaving) endRun(conversation, answer);
  }
}

function endRun(conversation, answer) {
  answer.pending = false;
  versions.settleAnswerVersion(answer);
  conversation.usedAt = Date.now();
  state.runs.delete(conversation.id);
  persist();
  if (conversation.id === state.activeId) render();
  else renderConversationList();
  refreshKnownFiles();
  announceAnswer(answer);
}

// Stops the conversation's answer: the server is asked to stop it (its indexing, retrieval and
// model), then the page stops reading it. A stop that reached the server before the question
// did is sent once more.
async function stopRun(conversationId) {
  const run = state.runs.get(conversationId);
  if (!run || run.stopping) return;
  run.stopping = true;
  let stopped = false;
  try {
    stopped = (await stopAnswer(state.settings, conversationId)).stopped;
  } catch { /* the page stops reading all the same */ }
  run.controller.abort();
  if (!stopped) setTimeout(() => stopAnswer(state.settings, conversationId).catch(() => {}), 500);
}

// ---- answers that outlive the page -------------------------------------------------------

// Copies the server's record of a kept answer into the answer (and its notices to the question).
function applyRecord(conversation, answer, record) {
  answer.content = record.content ?? '';
  if (record.reasoning) answer.reasoning = record.reasoning;
  if (record.sources?.length) answer.sources = record.sources;
  if (record.usage) answer.usage = record.usage;
  if (record.error) answer.error = record.error;
  const question = conversation.messages[conversation.messages.indexOf(answer) - 1];
  if (question?.role === 'user' && record.notices?.length) question.notices = record.notices;
}

// A conversation whose last answer was still arriving when the page went away (or that lacks
// its last answer) gets the answer the server kept, followed live while it is still written.
async function resumeAnswer(conversation) {
  const last = conversation.messages.at(-1);
  const waiting = last?.role === 'assistant' && last.pending ? last : null;
  if ((!waiting && last?.role !== 'user') || state.runs.has(conversation.id)) return;
  const record = await keptAnswer(state.settings, conversation.id).catch(() => null);
  const fits = record && (waiting ? record.answer_id === waiting.answerId : record.question === last.content);
  if (!fits) {
    if (!waiting) return;
    // An answer the server does not have will never finish.
    delete waiting.pending;
    waiting.stopped = true;
    persist();
    if (conversation.id === state.activeId) renderMessages();
    return;
  }
  const answer = waiting ?? { role: 'assistant', content: '', pending: true, answerId: record.answer_id };
  if (!waiting) conversation.messages.push(answer);
  applyRecord(conversation, answer, record);
  await followAnswer(conversation, answer, record);
}

function resumeAnswers() {
  for (const c of state.conversations) resumeAnswer(c);
}

// Follows a kept answer as the server writes it, until it ends or the reader stops it.
async function followAnswer(conversation, answer, first) {
  let record = first;
  const controller = new AbortController();
  const run = { controller, answer, started: record.state !== 'preparing', progress: null };
  state.runs.set(conversation.id, run);
  if (conversation.id === state.activeId) render();
  else renderConversationList();
  const stopWatching = watchProgress(conversation.id, run);
  let failures = 0;
  while (record.running && !controller.signal.aborted && !state.leaving) {
    const before = record;
    try {
      record = (await keptAnswer(state.settings, conversation.id, record.version)) ?? { ...record, running: false, state: 'interrupted' };
      failures = 0;
    } catch {
      failures += 1;
      if (failures > 5) break;
      await new Promise((resolve) => { setTimeout(resolve, 1000 * failures); });
      continue;
    }
    // A newer answer took its place (asked from another page): this one ends as it stood.
    if (record.answer_id !== answer.answerId) {
      record = { ...before, running: false, state: 'stopped' };
      break;
    }
    applyRecord(conversation, answer, record);
    if (!run.started && record.state !== 'preparing') {
      run.started = true;
      stopWatching();
    }
    persistSoon();
    showAnswer(conversation, answer, before.state !== record.state || before.sources?.length !== record.sources?.length);
  }
  stopWatching();
  if (state.leaving) return;
  if (controller.signal.aborted || record.running || record.state === 'stopped' || record.state === 'interrupted') {
    answer.stopped = true;
  }
  endRun(conversation, answer);
}

// Tells a screen reader that an answer has finished (or failed), with its beginning.
function announceAnswer(answer) {
  if (answer.stopped) return;
  const text = answer.error
    ? t('answer-failed', { text: answer.error })
    : t('answer-ready', { text: answer.content.slice(0, 200) });
  const region = $('announcer');
  region.textContent = '';
  // A new text in a cleared region is announced even when it repeats the last one.
  setTimeout(() => { region.textContent = text; }, 50);
}

// How often a 429 is waited out and asked again, and the wait when it names none.
const RATE_RETRIES = 3;
const RATE_WAIT_S = 10;

// Counts down the wait a 429 asked for on the answer, then returns; a stop ends the wait.
async function waitOut(seconds, conversation, answer, signal) {
  for (let left = Math.max(1, Math.ceil(seconds)); left > 0; left--) {
    answer.waiting = left;
    showAnswer(conversation, answer, true);
    await new Promise((resolve, reject) => {
      const timer = setTimeout(resolve, 1000);
      signal.addEventListener('abort', () => {
        clearTimeout(timer);
        reject(new DOMException('stopped', 'AbortError'));
      }, { once: true });
    });
  }
  delete answer.waiting;
  showAnswer(conversation, answer, true);
}

async function send(text) {
  if (!text.trim()) return;
  const conversation = ensureConversation();
  if (state.runs.has(conversation.id)) return;
  if (conversation.messages.length === 0) conversation.title = titleFrom(text);
  conversation.usedAt = Date.now();
  const refs = findReferences(text);
  if (refs.length) store.rememberPaths(refs);
  conversation.messages.push({ role: 'user', content: text });
  persist();
  await runAnswer(conversation);
}

async function regenerate() {
  const conversation = active();
  if (!conversation || state.runs.has(conversation.id)) return;
  let old;
  while (conversation.messages.length && conversation.messages.at(-1).role === 'assistant') {
    old = conversation.messages.pop();
  }
  if (!conversation.messages.length) return;
  await runAnswer(conversation, versions.answerVersions(old));
}

// Sends an edited earlier question: the conversation goes on from it, and what followed the
// old text stays reachable as the question's previous version.
async function sendEdited(conversation, index, text) {
  if (!text.trim() || state.runs.has(conversation.id)) return;
  versions.editQuestion(conversation.messages, index, text);
  conversation.usedAt = Date.now();
  const refs = findReferences(text);
  if (refs.length) store.rememberPaths(refs);
  persist();
  await runAnswer(conversation);
}

// ---- files panel -------------------------------------------------------------------------

async function refreshKnownFiles() {
  const conversation = active();
  if (!conversation) {
    state.known = { files: [], folders: [] };
    if (!$('panel').hidden) renderPanel();
    return;
  }
  try {
    const data = await getJSON(`/api/conversations/${encodeURIComponent(conversation.id)}`, state.settings);
    if (conversation.id !== state.activeId) return;
    state.known = { files: data.files, folders: data.folders };
  } catch {
    state.known = { files: [], folders: [] };
  }
  if (!$('panel').hidden) renderPanel();
}

async function removeEntry(path) {
  const conversation = active();
  if (!conversation) return;
  try {
    const data = await postJSON(`/api/conversations/${encodeURIComponent(conversation.id)}/remove`, { path }, state.settings);
    state.known = { files: data.files, folders: data.folders };
  } catch (e) {
    toast(t('remove-failed', { reason: e instanceof AuthError ? t('need-token') : e.message }));
  }
  renderPanel();
}

function fileList(paths, emptyText, testid) {
  if (!paths.length) return element('p', 'muted', emptyText);
  const ul = element('ul', 'file-list');
  for (const p of paths) {
    const li = element('li');
    li.dataset.testid = testid;
    const name = element('span', 'file-path', p);
    name.title = p;
    li.append(name, button(t('remove'), {
      className: 'small', testid: 'remove-entry', label: t('remove-label', { path: p }),
      onClick: () => removeEntry(p),
    }));
    ul.append(li);
  }
  return ul;
}

async function renderPanel({ refresh = false } = {}) {
  const body = $('panel-body');
  for (const tab of document.querySelectorAll('.tab')) {
    const selected = tab.dataset.tab === state.panelTab;
    tab.classList.toggle('active', selected);
    tab.setAttribute('aria-selected', String(selected));
  }
  if (state.panelTab === 'conversation') {
    body.replaceChildren(
      element('h2', null, t('files-heading')), fileList(state.known.files, t('no-files'), 'panel-file'),
      element('h2', null, t('folders-heading')), fileList(state.known.folders, t('no-folders'), 'panel-folder'));
    return;
  }
  // A refresh of the open library keeps what is shown until the new list is there.
  if (!refresh) body.replaceChildren(element('p', 'muted', t('loading')));
  clearTimeout(state.libraryTimer);
  try {
    const { files, watch } = await getJSON('/api/files', state.settings);
    if (state.panelTab !== 'library' || $('panel').hidden) return;
    const parts = files.length ? files.map(libraryItem) : [element('p', 'muted', t('library-empty'))];
    parts.push(...watchedFolders(watch));
    body.replaceChildren(...parts);
    // Files change state in the background while their folders are watched: follow them while
    // the library is open and something is still on its way.
    if (files.some((f) => ['changed', 'queued', 'indexing'].includes(f.state)) || watch?.enabled) {
      state.libraryTimer = setTimeout(() => {
        if (state.panelTab === 'library' && !$('panel').hidden) renderPanel({ refresh: true });
      }, 2000);
    }
  } catch (e) {
    body.replaceChildren(element('p', 'error', e instanceof AuthError ? t('need-token') : e.message));
  }
}

// One file of the library: its path, its state (with the reason when there is one), what was
// indexed and its summary.
function libraryItem(f) {
  const card = element('div', 'library-item');
  card.dataset.testid = 'library-item';
  card.dataset.path = f.path;
  const fileState = f.state || 'indexed';
  const badge = element('span', 'library-state', t(`state-${fileState}`));
  badge.dataset.testid = 'library-state';
  badge.dataset.state = fileState;
  card.append(element('div', 'library-path', f.path), badge);
  if (f.reason) {
    const reason = element('div', 'library-reason', t('state-reason', { state: t(`state-${fileState}`), reason: f.reason }));
    reason.dataset.testid = 'library-reason';
    card.append(reason);
  }
  if (f.processed_at) {
    const when = new Date(f.processed_at).toLocaleString(language() === 'zh' ? 'zh-CN' : 'en');
    card.append(element('div', 'library-meta', t('library-meta', { size: formatSize(f.size), chunks: f.chunk_count, when })),
      element('div', 'library-summary', f.summary));
  }
  return card;
}

// The folders conversations named, each with whether it is kept fresh.
function watchedFolders(watch) {
  if (!watch) return [];
  if (!watch.enabled) return [element('p', 'muted', t('watch-off'))];
  if (!watch.folders.length) return [];
  const ul = element('ul', 'file-list');
  for (const folder of watch.folders) {
    const li = element('li');
    li.dataset.testid = 'library-folder';
    li.dataset.state = folder.state;
    const text = element('span', 'file-path', folder.path);
    const label = element('span', 'library-state', t(`folder-${folder.state}`));
    label.dataset.state = folder.state === 'stopped' ? 'failed' : folder.state;
    li.append(text, label);
    if (folder.reason) li.title = folder.reason;
    ul.append(li);
    if (folder.reason) {
      const reason = element('li', 'library-reason', folder.reason);
      ul.append(reason);
    }
  }
  return [element('h2', null, t('watched-folders')), ul];
}

function openPanel(tab) {
  state.panelTab = tab;
  $('panel').hidden = false;
  renderPanel();
}

// ---- export and import -------------------------------------------------------------------

function exportActive(kind) {
  const conversation = active();
  if (!conversation) return;
  $('export-menu').open = false;
  if (kind === 'md') {
    exchange.download(exchange.fileNameFor(conversation, 'md'), exchange.toMarkdown(conversation), 'text/markdown');
  } else {
    exchange.download(exchange.fileNameFor(conversation, 'json'), exchange.toJSON(conversation), 'application/json');
  }
}

async function importFile(file) {
  try {
    const imported = exchange.parseImport(await file.text());
    const taken = new Set(state.conversations.map((c) => c.id));
    const id = imported.id && !taken.has(imported.id) && /^[\w-]{1,64}$/.test(imported.id) ? imported.id : store.newId();
    const conversation = { ...imported, id };
    state.conversations.unshift(conversation);
    switchTo(id);
    toast(t('imported', { title: conversation.title }));
  } catch (e) {
    toast(t('import-failed', { reason: e.message }));
  }
}

// ---- bringing files in ---------------------------------------------------------------------

// Puts the references at the caret of the message box, with blanks around them.
function insertReferences(references) {
  const input = $('input');
  const at = input.selectionStart ?? input.value.length;
  const before = input.value.slice(0, at);
  const after = input.value.slice(input.selectionEnd ?? at);
  const text = `${before && !/\s$/.test(before) ? ' ' : ''}${references.join(' ')} `;
  input.value = before + text + after;
  const caret = before.length + text.length;
  input.setSelectionRange(caret, caret);
  autosize();
  input.focus();
}

function showUploadStatus(text) {
  const box = $('upload-status');
  box.textContent = text;
  box.hidden = !text;
}

// Uploads dropped, pasted or picked files and names them in the message.
async function bringIn(items) {
  if (!items.length) return;
  showUploadStatus(t('uploading', { done: 0, total: '…' }));
  try {
    const references = await uploadItems(items, state.settings,
      (done, total) => showUploadStatus(t('uploading', { done, total })));
    insertReferences(references);
    showUploadStatus('');
    toast(t('uploaded', { n: references.length }));
  } catch (e) {
    showUploadStatus('');
    toast(t('upload-failed', { reason: explainError(e).text }));
  }
}

function wireUploads() {
  $('attach').addEventListener('click', () => $('attach-input').click());
  $('attach-input').addEventListener('change', () => {
    const files = [...$('attach-input').files].map((file) => ({ kind: 'file', file }));
    $('attach-input').value = '';
    bringIn(files);
  });
  const carriesFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
  let depth = 0;
  document.addEventListener('dragenter', (e) => {
    if (!carriesFiles(e)) return;
    depth += 1;
    $('drop-overlay').hidden = false;
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) $('drop-overlay').hidden = true;
  });
  document.addEventListener('dragover', (e) => {
    if (carriesFiles(e)) e.preventDefault();
  });
  document.addEventListener('drop', async (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    depth = 0;
    $('drop-overlay').hidden = true;
    bringIn(await droppedItems(e.dataTransfer));
  });
  $('input').addEventListener('paste', (e) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (!files.length) return;
    e.preventDefault();
    bringIn(files.map((file) => ({
      kind: 'file', file, name: file.type.startsWith('image/') ? pastedName(file) : file.name,
    })));
  });
}

// ---- wiring ------------------------------------------------------------------------------

function autosize() {
  const input = $('input');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, 240)}px`;
}

function init() {
  applyLanguage();
  // Answers still arriving go on on the server; the page that comes back picks them up.
  addEventListener('pagehide', () => { state.leaving = true; });
  // A page brought back from the browser's cache left its answers as a closed one did: it loads
  // again to pick them up.
  addEventListener('pageshow', (e) => { if (e.persisted) location.reload(); });
  if (!active()) state.activeId = state.conversations[0]?.id ?? null;
  const input = $('input');
  const menu = new MentionMenu({
    textarea: input,
    menu: $('mention-menu'),
    combo: $('input-combo'),
    sources: {
      local: async () => {
        const recent = store.recentPaths();
        return ['all', ...state.known.folders, ...state.known.files,
          ...recent.filter((p) => !state.known.files.includes(p) && !state.known.folders.includes(p))];
      },
      complete: (prefix) => getJSON(`/api/complete?${new URLSearchParams({ prefix })}`, state.settings),
    },
  });

  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value;
    if (!text.trim() || state.runs.has(state.activeId)) return;
    input.value = '';
    autosize();
    send(text);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !menu.open) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  });
  input.addEventListener('input', autosize);
  $('messages').addEventListener('click', (e) => {
    const link = e.target.closest?.('a.cite');
    if (!link) return;
    e.preventDefault();
    followCitation(link);
  });
  wireUploads();
  $('messages').addEventListener('scroll', () => { state.follow = atBottom($('messages')); }, { passive: true });
  $('stop').addEventListener('click', () => stopRun(state.activeId));
  $('new-chat').addEventListener('click', () => {
    const c = newConversation();
    switchTo(c.id);
    input.focus();
  });
  $('search').addEventListener('input', () => {
    state.query = $('search').value;
    renderConversationList();
  });
  $('toggle-sidebar').addEventListener('click', () => setSidebar(!document.body.classList.contains('sidebar-open')));
  $('close-sidebar').addEventListener('click', () => {
    setSidebar(false);
    $('toggle-sidebar').focus();
  });
  $('backdrop').addEventListener('click', () => setSidebar(false));
  // The export menu closes when the reader clicks elsewhere or presses Escape.
  document.addEventListener('click', (e) => {
    if (!$('export-menu').contains(e.target)) $('export-menu').open = false;
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if ($('export-menu').open) {
      $('export-menu').open = false;
      $('export-menu').querySelector('summary').focus();
    } else if (document.body.classList.contains('sidebar-open')) {
      setSidebar(false);
      $('toggle-sidebar').focus();
    } else if (!$('panel').hidden && sidebarIsOverlay()) {
      $('panel').hidden = true;
    }
  });
  $('open-files').addEventListener('click', () => {
    if (!$('panel').hidden && state.panelTab === 'conversation') $('panel').hidden = true;
    else openPanel('conversation');
  });
  $('open-library').addEventListener('click', () => {
    if (document.body.classList.contains('sidebar-open')) setSidebar(false);
    openPanel('library');
  });
  $('close-panel').addEventListener('click', () => { $('panel').hidden = true; });
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => openPanel(tab.dataset.tab));
  }
  $('export-md').addEventListener('click', () => exportActive('md'));
  $('export-json').addEventListener('click', () => exportActive('json'));
  $('import-chat').addEventListener('click', () => $('import-file').click());
  $('import-file').addEventListener('change', () => {
    const file = $('import-file').files[0];
    if (file) importFile(file);
    $('import-file').value = '';
  });
  $('toggle-theme').addEventListener('click', () => {
    state.settings.theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    store.saveSettings(state.settings);
    applyTheme();
  });
  $('open-settings').addEventListener('click', () => {
    $('setting-temperature').value = state.settings.temperature;
    $('setting-token').value = state.settings.token;
    $('setting-language').value = state.settings.language || '';
    $('settings').showModal();
  });
  $('settings').addEventListener('close', () => {
    if ($('settings').returnValue !== 'save') return;
    state.settings.temperature = $('setting-temperature').value;
    state.settings.token = $('setting-token').value.trim();
    state.settings.language = $('setting-language').value;
    store.saveSettings(state.settings);
    applyLanguage();
    render();
    refreshKnownFiles();
    loadModels({ again: true });
  });
  wireModelPicker();
  render();
  refreshKnownFiles();
  loadModels();
  input.focus();
  syncWithServer();
}

init();
