// Asking for answers: one streamed answer per conversation at a time (waiting out a rate limit,
// asking for the access token once), stopped on the server and in the page, asked again for a
// regenerated answer or an edited question.
import { AuthError, findReferences, stopAnswer, streamChat } from './api.js';
import { showAnswer } from './answer_view.js';
import { $ } from './dom.js';
import { explainError, isRateLimit } from './errors.js';
import { t } from './i18n.js';
import { loadModels, modelOf } from './models.js';
import { refreshKnownFiles } from './panels.js';
import { failedFiles, watchProgress } from './progress.js';
import { persist, persistSoon } from './saving.js';
import { askForToken } from './settings.js';
import { active, redraw, state } from './state.js';
import * as store from './store.js';
import * as versions from './versions.js';

// The turns sent upstream: answers that failed, were never finished or are empty are left out,
// so the model never sees them as something it said.
function historyOf(messages) {
  return messages
    .filter((m) => m.role === 'user' || (!m.error && !m.pending && m.content))
    .map(({ role, content }) => ({ role, content }));
}

// Starts an answer at the end of the conversation and notes it as on its way.
function startRun(conversation, earlier) {
  // The server finishes the answer even when this page goes away, and keeps it under this name.
  const answer = { role: 'assistant', content: '', pending: true, answerId: store.newId() };
  versions.startAnswerVersion(answer, earlier);
  conversation.messages.push(answer);
  const controller = new AbortController();
  const run = { controller, answer, started: false, progress: null };
  state.runs.set(conversation.id, run);
  if (conversation.id === state.activeId) state.follow = true;
  persist();
  redraw.page();
  return run;
}

// What the stream's events do to the answer (and to its question, which gets the notices).
function streamHandlers(conversation, run, question, stopWatching) {
  const { answer } = run;
  return {
    onStart: (sources, notices) => {
      run.started = true;
      stopWatching();
      answer.sources = sources;
      if (question && notices.length) question.notices = notices;
      showAnswer(conversation, answer, true);
      redraw.composer();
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
  };
}

// How often a 429 is waited out and asked again, and the wait when it names none.
const RATE_RETRIES = 3;
const RATE_WAIT_S = 10;

// Streams the answer in; asks for the access token once when the server wants one, and waits
// out a rate limit that came before the answer began (a few times).
async function streamWithRetries(conversation, run, history, handlers) {
  let tokenAsked = false;
  for (let retries = 0; ; retries++) {
    try {
      await streamChat({
        settings: state.settings,
        model: modelOf(conversation),
        conversationId: conversation.id,
        keepAnswer: run.answer.answerId,
        messages: history,
        signal: run.controller.signal,
        ...handlers,
      });
      return;
    } catch (e) {
      if (e instanceof AuthError && !tokenAsked) {
        tokenAsked = true;
        if (await askForToken()) {
          loadModels({ again: true });
          continue;
        }
      }
      if (isRateLimit(e) && !run.started && retries < RATE_RETRIES) {
        await waitOut(e.retryAfter ?? RATE_WAIT_S, conversation, run.answer, run.controller.signal);
        continue;
      }
      throw e;
    }
  }
}

// Asks for an answer to the conversation's last question and streams it in; `earlier` are the
// versions it replaces (when regenerated).
export async function runAnswer(conversation, earlier = []) {
  const history = historyOf(conversation.messages);
  const question = [...conversation.messages].reverse().find((m) => m.role === 'user');
  const run = startRun(conversation, earlier);
  const { answer } = run;
  const stopWatching = watchProgress(conversation.id, run);
  try {
    await streamWithRetries(conversation, run, history, streamHandlers(conversation, run, question, stopWatching));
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

// An answer has ended (finished, failed or stopped): it is kept and the page shows it so.
export function endRun(conversation, answer) {
  answer.pending = false;
  versions.settleAnswerVersion(answer);
  conversation.usedAt = Date.now();
  state.runs.delete(conversation.id);
  persist();
  if (conversation.id === state.activeId) redraw.page();
  else redraw.list();
  refreshKnownFiles();
  announceAnswer(answer);
}

// Stops the conversation's answer: the server is asked to stop it (its indexing, retrieval and
// model), then the page stops reading it. A stop that reached the server before the question
// did is sent once more.
export async function stopRun(conversationId) {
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

export async function regenerate() {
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
export async function sendEdited(conversation, index, text) {
  if (!text.trim() || state.runs.has(conversation.id)) return;
  versions.editQuestion(conversation.messages, index, text);
  conversation.usedAt = Date.now();
  const refs = findReferences(text);
  if (refs.length) store.rememberPaths(refs);
  persist();
  await runAnswer(conversation);
}
