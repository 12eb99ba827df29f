// What the parts of the page share: the conversations and settings, the answers on their way,
// and which conversation is shown. Also the page's drawing steps, so that a part can ask for the
// page (or one piece of it) to be drawn again without importing the part that draws it.
import * as store from './store.js';

export const state = {
  conversations: store.loadConversations(),
  settings: store.loadSettings(),
  activeId: store.activeId(),
  // Answers being prepared or streamed, by conversation: { controller, answer, started, progress,
  // stopping }.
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

// The drawing steps, named once at start by main.js (which knows every part of the page).
export const redraw = {
  page: () => {}, // the whole page
  list: () => {}, // the conversation list alone
  messages: () => {}, // the shown conversation's messages alone
  composer: () => {}, // the send and stop buttons and the progress under them
};

export function active() {
  return state.conversations.find((c) => c.id === state.activeId);
}
