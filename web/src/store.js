// Settings kept in this browser (localStorage), and the conversations: kept by the server, with
// a copy in this browser that only makes the page quick to show (and holds what the server has
// not taken yet). The browser's storage may be full or cleared at any time; nothing depends on it.
import { requestJSON } from './api.js';

const CONVERSATIONS = 'quirevo.conversations';
// Conversations of this browser from before the server kept them: the ids already moved, and
// whether all of them have been.
const MOVED = 'quirevo.movedToServer';
// Conversations changed here that the server has not saved yet, and deletions it has not done.
const UNSAVED = 'quirevo.unsaved';
const DELETING = 'quirevo.deleting';
const ACTIVE = 'quirevo.active';
const SETTINGS = 'quirevo.settings';
const RECENT = 'quirevo.recentPaths';

function read(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

// False when the browser would not store it (storage full, or turned off).
function write(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

export function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function loadConversations() {
  return read(CONVERSATIONS, []);
}

// Keeps a copy of the conversations in this browser. When they do not all fit, those the server
// has not saved yet are kept first, then the most recent; the rest live on the server alone.
export function saveConversations(list) {
  const unsaved = new Set(read(UNSAVED, []));
  const ordered = [...list.filter((c) => unsaved.has(c.id)), ...list.filter((c) => !unsaved.has(c.id))];
  for (let n = ordered.length; n > 0; n = Math.floor(n / 2)) {
    if (write(CONVERSATIONS, ordered.slice(0, n))) return;
  }
  write(CONVERSATIONS, []);
}

// ---- the server's copy -------------------------------------------------------------------

const path = (id) => `/api/conversations/${encodeURIComponent(id)}`;

// What the server keeps of a conversation: everything but this browser's own bookkeeping.
export function documentOf(conversation) {
  const { serverMs, ...doc } = conversation;
  return doc;
}

// The saved conversations, most recent first: [{ id, title, updated_ms }].
export async function listSaved(settings) {
  return (await requestJSON('GET', '/api/conversations', undefined, settings)).conversations;
}

export async function loadSaved(id, settings) {
  const saved = await requestJSON('GET', `${path(id)}/document`, undefined, settings);
  return { ...saved.conversation, id, serverMs: saved.updated_ms };
}

// Saves the conversation; resolves to the server's time of the save.
export async function saveToServer(conversation, settings) {
  const saved = await requestJSON('PUT', `${path(conversation.id)}/document`, documentOf(conversation), settings);
  return saved.updated_ms;
}

// Deletes the conversation on the server; one the server does not have counts as deleted.
export async function deleteOnServer(id, settings) {
  try {
    await requestJSON('DELETE', path(id), undefined, settings);
  } catch (e) {
    if (e.status !== 404) throw e;
  }
}

function editList(key, id, add) {
  const list = read(key, []);
  if (list.includes(id) === add) return;
  write(key, add ? [...list, id] : list.filter((x) => x !== id));
}

export const unsavedIds = () => read(UNSAVED, []);
export const markUnsaved = (id, unsaved) => editList(UNSAVED, id, unsaved);
export const deletingIds = () => read(DELETING, []);
export const markDeleting = (id, deleting) => editList(DELETING, id, deleting);

// The conversations of this browser still to be moved to the server (none once all have been).
export function notMovedYet(list) {
  const moved = read(MOVED, { done: false, ids: [] });
  if (moved.done) return [];
  return list.filter((c) => !moved.ids.includes(c.id));
}

export function noteMoved(id, remaining) {
  const moved = read(MOVED, { done: false, ids: [] });
  if (id && !moved.ids.includes(id)) moved.ids.push(id);
  moved.done = remaining === 0;
  if (moved.done) moved.ids = [];
  write(MOVED, moved);
}

export function createConversation(title = 'New chat') {
  return { id: newId(), title, messages: [], createdAt: Date.now() };
}

export function activeId() {
  return read(ACTIVE, null);
}

export function setActiveId(id) {
  write(ACTIVE, id);
}

export function loadSettings() {
  return { model: '', temperature: '', token: '', theme: '', language: '', ...read(SETTINGS, {}) };
}

export function saveSettings(settings) {
  write(SETTINGS, settings);
}

export function recentPaths() {
  return read(RECENT, []);
}

export function rememberPaths(paths) {
  const list = [...paths, ...recentPaths().filter((p) => !paths.includes(p))].slice(0, 20);
  write(RECENT, list);
}
