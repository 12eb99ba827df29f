// Conversations and settings kept in this browser (localStorage).

const CONVERSATIONS = 'quirevo.conversations';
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

function write(key, value) {
  localStorage.setItem(key, JSON.stringify(value));
}

export function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function loadConversations() {
  return read(CONVERSATIONS, []);
}

export function saveConversations(list) {
  write(CONVERSATIONS, list);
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
