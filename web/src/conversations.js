// The conversation list in the sidebar: searched, grouped by last use, each conversation opened,
// renamed or deleted from it; a new chat; and export and import of a conversation.
import { stopRun } from './answers.js';
import { $, button, element, setSidebar, toast } from './dom.js';
import * as exchange from './exchange.js';
import { groupByLastUse } from './history.js';
import { t } from './i18n.js';
import { refreshKnownFiles } from './panels.js';
import { forget, persist } from './saving.js';
import { active, redraw, state } from './state.js';
import * as store from './store.js';

function newConversation() {
  const c = store.createConversation(t('new-chat-title'));
  // A new chat answers with the model picked last.
  if (state.settings.model) c.model = state.settings.model;
  state.conversations.unshift(c);
  return c;
}

// The shown conversation, a new one when there is none.
export function ensureConversation() {
  if (!active()) {
    const c = newConversation();
    state.activeId = c.id;
    persist();
  }
  return active();
}

export function renderConversationList() {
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
        redraw.page();
      }
    },
  });
  const remove = button('✕', {
    className: 'icon', testid: 'delete', label: `${t('delete')}: ${c.title}`,
    onClick: () => {
      if (!confirm(t('delete-confirm', { title: c.title }))) return;
      stopRun(c.id);
      state.conversations = state.conversations.filter((x) => x.id !== c.id);
      forget(c.id);
      store.markUnsaved(c.id, false);
      store.markDeleting(c.id, true);
      if (state.activeId === c.id) state.activeId = state.conversations[0]?.id ?? null;
      persist();
      redraw.page();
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
  redraw.page();
  refreshKnownFiles();
  if (document.body.classList.contains('sidebar-open')) setSidebar(false);
}

// A conversation is exported as Markdown or JSON; an exported JSON file comes back in as a new
// conversation.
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

export function wireConversations() {
  $('new-chat').addEventListener('click', () => {
    const c = newConversation();
    switchTo(c.id);
    $('input').focus();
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
  // The export menu closes when the reader clicks elsewhere (Escape closes it too).
  document.addEventListener('click', (e) => {
    if (!$('export-menu').contains(e.target)) $('export-menu').open = false;
  });
  $('export-md').addEventListener('click', () => exportActive('md'));
  $('export-json').addEventListener('click', () => exportActive('json'));
  $('import-chat').addEventListener('click', () => $('import-file').click());
  $('import-file').addEventListener('change', () => {
    const file = $('import-file').files[0];
    if (file) importFile(file);
    $('import-file').value = '';
  });
}
