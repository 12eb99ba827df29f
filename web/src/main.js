// The Quirevo chat page.
import { AuthError, findReferences, getJSON, streamChat } from './api.js';
import { copyText, renderMarkdown } from './markdown.js';
import { MentionMenu } from './mentions.js';
import * as store from './store.js';

const $ = (id) => document.getElementById(id);

const state = {
  conversations: store.loadConversations(),
  settings: store.loadSettings(),
  activeId: store.activeId(),
  running: null, // { controller, conversationId }
  panelTab: 'conversation',
  known: { files: [], folders: [] }, // the active conversation's files and folders
};

function active() {
  return state.conversations.find((c) => c.id === state.activeId);
}

function persist() {
  store.saveConversations(state.conversations);
  store.setActiveId(state.activeId);
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function baseName(path) {
  return path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
}

// ---- theme -------------------------------------------------------------------------------

function applyTheme() {
  const theme = state.settings.theme ||
    (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
  document.documentElement.dataset.theme = theme;
}

// ---- conversations -----------------------------------------------------------------------

function ensureConversation() {
  if (!active()) {
    const c = store.createConversation();
    state.conversations.unshift(c);
    state.activeId = c.id;
    persist();
  }
  return active();
}

function renderConversationList() {
  const list = $('conversations');
  list.replaceChildren(...state.conversations.map((c) => {
    const li = element('li', c.id === state.activeId ? 'conversation active' : 'conversation');
    li.dataset.testid = 'conversation';
    li.dataset.id = c.id;
    const title = element('button', 'conversation-title', c.title);
    title.addEventListener('click', () => switchTo(c.id));
    const rename = element('button', 'icon', '✎');
    rename.title = 'Rename';
    rename.dataset.testid = 'rename';
    rename.addEventListener('click', () => {
      const name = prompt('Name of this chat', c.title);
      if (name && name.trim()) {
        c.title = name.trim();
        persist();
        render();
      }
    });
    const remove = element('button', 'icon', '✕');
    remove.title = 'Delete';
    remove.dataset.testid = 'delete';
    remove.addEventListener('click', () => {
      if (!confirm(`Delete “${c.title}”?`)) return;
      state.conversations = state.conversations.filter((x) => x.id !== c.id);
      if (state.activeId === c.id) state.activeId = state.conversations[0]?.id ?? null;
      persist();
      render();
    });
    li.append(title, rename, remove);
    return li;
  }));
}

function switchTo(id) {
  state.activeId = id;
  persist();
  render();
  refreshKnownFiles();
  document.body.classList.remove('sidebar-open');
}

// ---- messages ----------------------------------------------------------------------------

function renderSources(container, message) {
  const sources = message.sources;
  const box = element('details', 'sources');
  box.dataset.testid = 'sources';
  // The list is drawn anew while an answer streams; keep what the reader opened.
  box.open = Boolean(message.sourcesOpen);
  box.addEventListener('toggle', () => { message.sourcesOpen = box.open; });
  message.openPassages ??= [];
  const summary = element('summary', null,
    `${sources.length} passage${sources.length === 1 ? '' : 's'} from ${new Set(sources.map((s) => s.path)).size} file(s)`);
  box.append(summary);
  const list = element('ul');
  for (const s of sources) {
    const item = element('li', 'source');
    item.dataset.testid = 'source';
    const head = element('button', 'source-head', `${baseName(s.path)} · ${s.id} · bytes ${s.start_byte}–${s.end_byte}`);
    head.type = 'button';
    head.title = s.path;
    const text = element('pre', 'source-text');
    text.hidden = true;
    text.dataset.testid = 'source-text';
    const key = `${s.path}|${s.id}`;
    const showPassage = async () => {
      text.hidden = false;
      if (text.dataset.loaded) return;
      const q = new URLSearchParams({ path: s.path, start: s.start_byte, end: s.end_byte });
      try {
        const p = await getJSON(`/api/passage?${q}`, state.settings);
        text.textContent = p.text + (p.truncated ? '\n…' : '');
        text.dataset.loaded = '1';
      } catch (e) {
        text.textContent = `Cannot show this passage: ${e.message}`;
      }
    };
    head.addEventListener('click', () => {
      if (text.hidden) {
        message.openPassages.push(key);
        showPassage();
      } else {
        message.openPassages = message.openPassages.filter((k) => k !== key);
        text.hidden = true;
      }
    });
    if (message.openPassages.includes(key)) showPassage();
    item.append(head, text);
    list.append(item);
  }
  box.append(list);
  container.append(box);
}

function renderMessage(message, index, conversation) {
  const node = element('article', `message ${message.role}`);
  node.dataset.testid = `message-${message.role}`;
  const body = element('div', 'body');
  if (message.role === 'assistant') {
    renderMarkdown(body, message.content || (message.pending ? '…' : ''));
  } else {
    body.textContent = message.content;
  }
  node.append(body);
  if (message.error) {
    const error = element('div', 'error', message.error);
    error.dataset.testid = 'error';
    node.append(error);
  }
  if (message.stopped) node.append(element('div', 'note', 'Stopped.'));
  if (message.role === 'assistant' && message.sources?.length) renderSources(node, message);
  if (message.role === 'assistant' && !message.pending) {
    const tools = element('div', 'tools');
    const copy = element('button', null, 'Copy');
    copy.dataset.testid = 'copy';
    copy.addEventListener('click', () => copyText(message.content, copy));
    tools.append(copy);
    if (index === conversation.messages.length - 1) {
      const again = element('button', null, 'Regenerate');
      again.dataset.testid = 'regenerate';
      again.addEventListener('click', () => regenerate());
      tools.append(again);
    }
    node.append(tools);
  }
  return node;
}

function renderMessages() {
  const conversation = active();
  const box = $('messages');
  const empty = $('empty-state');
  const nodes = conversation ? conversation.messages.map((m, i) => renderMessage(m, i, conversation)) : [];
  empty.hidden = nodes.length > 0;
  box.replaceChildren(empty, ...nodes);
  box.scrollTop = box.scrollHeight;
}

function render() {
  applyTheme();
  renderConversationList();
  $('chat-title').textContent = active()?.title ?? 'New chat';
  renderMessages();
  const busy = state.running !== null;
  $('send').hidden = busy;
  $('stop').hidden = !busy;
  if (!$('panel').hidden) renderPanel();
}

// ---- progress ----------------------------------------------------------------------------

function describeProgress(p) {
  if (p.step === 'indexing') {
    const detail = p.current_detail ? `, ${p.current_detail}` : '';
    const current = p.current_file ? ` — ${baseName(p.current_file)}${detail}` : '';
    const failed = p.files_failed ? `, ${p.files_failed} failed` : '';
    return `Indexing files: ${p.files_done} of ${p.files_total} done${failed}${current}`;
  }
  if (p.step === 'retrieving') return 'Finding the passages that matter…';
  if (p.step === 'preparing') return 'Reading your references…';
  return '';
}

function watchProgress(conversationId, stillWaiting) {
  const bar = $('progress');
  let stopped = false;
  const tick = async () => {
    if (stopped || !stillWaiting()) return;
    try {
      const p = await getJSON(`/api/progress/${encodeURIComponent(conversationId)}`, state.settings);
      const text = describeProgress(p);
      if (!stopped && stillWaiting() && text) {
        bar.textContent = text;
        bar.hidden = false;
      }
    } catch { /* the answer itself reports problems */ }
    setTimeout(tick, 400);
  };
  setTimeout(tick, 150);
  return () => {
    stopped = true;
    bar.hidden = true;
  };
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

async function runAnswer(conversation) {
  const history = conversation.messages.map(({ role, content }) => ({ role, content }));
  const answer = { role: 'assistant', content: '', pending: true };
  conversation.messages.push(answer);
  const controller = new AbortController();
  state.running = { controller, conversationId: conversation.id };
  render();
  let started = false;
  const stopWatching = watchProgress(conversation.id, () => !started);
  let view = null;
  const show = () => {
    if (!view) {
      renderMessages();
      view = $('messages').lastElementChild?.querySelector('.body');
    }
    if (view) renderMarkdown(view, answer.content);
    $('messages').scrollTop = $('messages').scrollHeight;
  };
  try {
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        await streamChat({
          settings: state.settings,
          conversationId: conversation.id,
          messages: history,
          signal: controller.signal,
          onStart: (sources) => {
            started = true;
            stopWatching();
            answer.sources = sources;
            view = null;
            show();
          },
          onDelta: (text) => {
            answer.content += text;
            show();
          },
          onError: (message) => { answer.error = message; },
        });
        break;
      } catch (e) {
        if (e instanceof AuthError && attempt === 0 && (await askForToken())) continue;
        throw e;
      }
    }
  } catch (e) {
    if (e.name === 'AbortError') answer.stopped = true;
    else answer.error = e instanceof AuthError ? 'This server needs an access token (Settings).' : e.message;
  } finally {
    stopWatching();
    answer.pending = false;
    state.running = null;
    persist();
    render();
    refreshKnownFiles();
  }
}

async function send(text) {
  if (state.running || !text.trim()) return;
  const conversation = ensureConversation();
  if (conversation.messages.length === 0) {
    conversation.title = text.replace(/@\S+/g, '').trim().slice(0, 40) || text.slice(0, 40);
  }
  const refs = findReferences(text);
  if (refs.length) store.rememberPaths(refs);
  conversation.messages.push({ role: 'user', content: text });
  persist();
  await runAnswer(conversation);
}

async function regenerate() {
  const conversation = active();
  if (!conversation || state.running) return;
  while (conversation.messages.length && conversation.messages.at(-1).role === 'assistant') {
    conversation.messages.pop();
  }
  if (!conversation.messages.length) return;
  await runAnswer(conversation);
}

// ---- files panel -------------------------------------------------------------------------

async function refreshKnownFiles() {
  const conversation = active();
  if (!conversation) {
    state.known = { files: [], folders: [] };
    return;
  }
  try {
    const data = await getJSON(`/api/conversations/${encodeURIComponent(conversation.id)}`, state.settings);
    state.known = { files: data.files, folders: data.folders };
  } catch {
    state.known = { files: [], folders: [] };
  }
  if (!$('panel').hidden) renderPanel();
}

function fileList(paths, emptyText) {
  if (!paths.length) return element('p', 'muted', emptyText);
  const ul = element('ul', 'file-list');
  for (const p of paths) {
    const li = element('li', null, p);
    li.title = p;
    ul.append(li);
  }
  return ul;
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

async function renderPanel() {
  const body = $('panel-body');
  for (const tab of document.querySelectorAll('.tab')) {
    tab.classList.toggle('active', tab.dataset.tab === state.panelTab);
  }
  if (state.panelTab === 'conversation') {
    body.replaceChildren(
      element('h3', null, 'Files'), fileList(state.known.files, 'No files yet. Name one with @path.'),
      element('h3', null, 'Folders'), fileList(state.known.folders, 'No folders.'));
    return;
  }
  body.replaceChildren(element('p', 'muted', 'Loading…'));
  try {
    const { files } = await getJSON('/api/files', state.settings);
    if (!files.length) {
      body.replaceChildren(element('p', 'muted', 'Nothing indexed yet.'));
      return;
    }
    const items = files.map((f) => {
      const card = element('div', 'library-item');
      card.dataset.testid = 'library-item';
      const when = f.processed_at ? new Date(f.processed_at).toLocaleString() : '';
      card.append(element('div', 'library-path', f.path),
        element('div', 'library-meta', `${formatSize(f.size)} · ${f.chunk_count} chunks · indexed ${when}`),
        element('div', 'library-summary', f.summary));
      return card;
    });
    body.replaceChildren(...items);
  } catch (e) {
    body.replaceChildren(element('p', 'error', e instanceof AuthError ? 'Set the access token in Settings.' : e.message));
  }
}

function openPanel(tab) {
  state.panelTab = tab;
  $('panel').hidden = false;
  renderPanel();
}

// ---- wiring ------------------------------------------------------------------------------

function autosize() {
  const input = $('input');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, 240)}px`;
}

function init() {
  if (!active()) state.activeId = state.conversations[0]?.id ?? null;
  const input = $('input');
  const menu = new MentionMenu(input, $('mention-menu'), async () => {
    const recent = store.recentPaths();
    return ['all', ...state.known.folders, ...state.known.files,
      ...recent.filter((p) => !state.known.files.includes(p) && !state.known.folders.includes(p))];
  });

  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value;
    if (!text.trim() || state.running) return;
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
  $('stop').addEventListener('click', () => state.running?.controller.abort());
  $('new-chat').addEventListener('click', () => {
    const c = store.createConversation();
    state.conversations.unshift(c);
    switchTo(c.id);
    input.focus();
  });
  $('toggle-sidebar').addEventListener('click', () => document.body.classList.toggle('sidebar-open'));
  $('open-files').addEventListener('click', () => {
    if (!$('panel').hidden && state.panelTab === 'conversation') $('panel').hidden = true;
    else openPanel('conversation');
  });
  $('open-library').addEventListener('click', () => openPanel('library'));
  $('close-panel').addEventListener('click', () => { $('panel').hidden = true; });
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => openPanel(tab.dataset.tab));
  }
  $('toggle-theme').addEventListener('click', () => {
    state.settings.theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    store.saveSettings(state.settings);
    applyTheme();
  });
  $('open-settings').addEventListener('click', () => {
    $('setting-model').value = state.settings.model;
    $('setting-temperature').value = state.settings.temperature;
    $('setting-token').value = state.settings.token;
    $('settings').showModal();
  });
  $('settings').addEventListener('close', () => {
    if ($('settings').returnValue !== 'save') return;
    state.settings.model = $('setting-model').value.trim();
    state.settings.temperature = $('setting-temperature').value;
    state.settings.token = $('setting-token').value.trim();
    store.saveSettings(state.settings);
    refreshKnownFiles();
  });
  render();
  refreshKnownFiles();
  input.focus();
}

init();
