// Saving the conversations: in this browser at once, and on the server once they differ from
// what it has. At load the server's copies are read (this browser's own older ones moved there
// first) before anything is sent, since this browser's copy may be older.
import { AuthError } from './api.js';
import { toast } from './dom.js';
import { t } from './i18n.js';
import { state } from './state.js';
import * as store from './store.js';

// Keeps the conversations in this browser and sends what changed to the server soon.
export function persist() {
  clearTimeout(persistSoon.timer);
  persistSoon.timer = null;
  noteUnsaved();
  store.saveConversations(state.conversations);
  store.setActiveId(state.activeId);
  saveSoon();
}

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

// Moves this browser's old conversations to the server and reads the server's, then lets saving
// begin and calls `synced`; a failure is shown and tried again, later and later.
export async function syncWithServer(synced, attempt = 0) {
  try {
    await moveLocalConversations();
    await loadFromServer();
  } catch (e) {
    toast(t('load-failed', { reason: e instanceof AuthError ? t('need-token') : e.message }));
    setTimeout(() => syncWithServer(synced, attempt + 1), Math.min(30000, 1000 * 2 ** (attempt + 1)));
    return;
  }
  saving.synced = true;
  synced();
}

// A deleted conversation: what the server had of it is forgotten.
export function forget(id) {
  sent.delete(id);
}

// While an answer streams it is saved at most once a second, so a reload keeps most of it
// without writing every conversation on every piece.
export function persistSoon() {
  if (persistSoon.timer) return;
  persistSoon.timer = setTimeout(persist, 1000);
}
