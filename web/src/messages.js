// The message list of the shown conversation: questions (with their notices and the form that
// edits one), answers with their tools (copy, regenerate), and the switch between the versions
// of an edited question or a regenerated answer.
import { regenerate, sendEdited } from './answers.js';
import { linkWhenDrawn, renderSources, updateView, viewOf } from './answer_view.js';
import { $, button, element } from './dom.js';
import { plainReason } from './errors.js';
import { t } from './i18n.js';
import { copyText } from './markdown.js';
import { persist } from './saving.js';
import { active, redraw, state } from './state.js';
import * as versions from './versions.js';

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

// An answer's node: its body and "Thinking" block kept from the last drawing, its usage below.
function answerNode(message) {
  const entry = viewOf(message);
  updateView(entry, message);
  const { node } = entry;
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
  return node;
}

// A question's node (or another turn's): its text and its notices.
function questionNode(message) {
  const node = element('article', `message ${message.role}`);
  node.dataset.testid = `message-${message.role}`;
  node.setAttribute('aria-label', message.role === 'user' ? t('role-user') : message.role);
  const body = element('div', 'body');
  node.append(body);
  body.textContent = message.content;
  if (message.notices?.length) renderNotices(node, message.notices);
  return node;
}

// A rate limit being waited out, an error (with its details) and a stop, under the message.
function appendStatus(node, message) {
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
}

function renderMessage(message, index, conversation) {
  const node = message.role === 'assistant' ? answerNode(message) : questionNode(message);
  appendStatus(node, message);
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
    redraw.page();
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
  const cancel = button(t('cancel'), { testid: 'edit-cancel', onClick: () => redraw.page() });
  form.append(area, send, cancel);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    sendEdited(conversation, index, area.value);
  });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      redraw.page();
    }
  });
  node.replaceChildren(form);
  area.focus();
}

// Draws the shown conversation's messages, leaving in place the nodes that are there already.
export function renderMessages() {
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
