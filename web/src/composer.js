// The message box and what belongs to it: the "@" menu of files and folders, files attached,
// dropped or pasted, and Send and Stop.
import { findReferences, getJSON } from './api.js';
import { runAnswer, stopRun } from './answers.js';
import { ensureConversation } from './conversations.js';
import { $, toast } from './dom.js';
import { explainError } from './errors.js';
import { titleFrom } from './history.js';
import { t } from './i18n.js';
import { MentionMenu } from './mentions.js';
import { renderProgress } from './progress.js';
import { persist } from './saving.js';
import { state } from './state.js';
import * as store from './store.js';
import { droppedItems, pastedName, uploadItems } from './uploads.js';

// Send while the shown conversation waits for nothing, Stop while its answer is on its way.
export function renderComposer() {
  const busy = state.runs.has(state.activeId);
  $('send').hidden = busy;
  $('stop').hidden = !busy;
  renderProgress();
}

// Sends a question in the shown conversation (a new one when there is none).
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

// Files come in through the attach button, dropped anywhere on the page or pasted.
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

function autosize() {
  const input = $('input');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, 240)}px`;
}

// The "@" menu offers the conversation's files and folders and the paths used lately first, then
// what the server finds on disk.
function mentionMenu(input) {
  return new MentionMenu({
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
}

export function wireComposer() {
  const input = $('input');
  // The menu sees the keys it uses (Enter picks an entry) before the box does.
  const menu = mentionMenu(input);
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
  wireUploads();
  $('stop').addEventListener('click', () => stopRun(state.activeId));
}
