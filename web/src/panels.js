// The side panel: the files and folders of the shown conversation (each can be removed from
// it), and the library of every indexed file with its state, followed while files change.
import { AuthError, getJSON, postJSON } from './api.js';
import { $, button, element, setSidebar, toast } from './dom.js';
import { language, t } from './i18n.js';
import { active, state } from './state.js';

export async function refreshKnownFiles() {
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

export async function renderPanel({ refresh = false } = {}) {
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

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// One file of the library: its path, its state (with the reason when there is one), what was
// indexed and its summary.
function libraryItem(f) {
  const card = element('div', 'library-item');
  card.dataset.testid = 'library-item';
  card.dataset.path = f.path;
  const fileState = f.state || 'indexed';
  const badge = element('span', 'library-state', t(`library-state-${fileState}`));
  badge.dataset.testid = 'library-state';
  badge.dataset.state = fileState;
  card.append(element('div', 'library-path', f.path), badge);
  if (f.reason) {
    const reason = element('div', 'library-reason', t('library-state-reason', { state: t(`library-state-${fileState}`), reason: f.reason }));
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

export function openPanel(tab) {
  state.panelTab = tab;
  $('panel').hidden = false;
  renderPanel();
}

export function wirePanels() {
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
}
