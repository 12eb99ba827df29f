// Answers that outlive the page: the server finishes and keeps each answer the page asked for,
// and the page that comes back picks up the conversation's last answer and follows it while it
// is still written.
import { keptAnswer } from './api.js';
import { endRun } from './answers.js';
import { showAnswer } from './answer_view.js';
import { watchProgress } from './progress.js';
import { persist, persistSoon } from './saving.js';
import { redraw, state } from './state.js';

// Copies the server's record of a kept answer into the answer (and its notices to the question).
function applyRecord(conversation, answer, record) {
  answer.content = record.content ?? '';
  if (record.reasoning) answer.reasoning = record.reasoning;
  if (record.sources?.length) answer.sources = record.sources;
  if (record.usage) answer.usage = record.usage;
  if (record.error) answer.error = record.error;
  const question = conversation.messages[conversation.messages.indexOf(answer) - 1];
  if (question?.role === 'user' && record.notices?.length) question.notices = record.notices;
}

// A conversation whose last answer was still arriving when the page went away (or that lacks
// its last answer) gets the answer the server kept, followed live while it is still written.
async function resumeAnswer(conversation) {
  const last = conversation.messages.at(-1);
  const waiting = last?.role === 'assistant' && last.pending ? last : null;
  if ((!waiting && last?.role !== 'user') || state.runs.has(conversation.id)) return;
  const record = await keptAnswer(state.settings, conversation.id).catch(() => null);
  const fits = record && (waiting ? record.answer_id === waiting.answerId : record.question === last.content);
  if (!fits) {
    if (!waiting) return;
    // An answer the server does not have will never finish.
    delete waiting.pending;
    waiting.stopped = true;
    persist();
    if (conversation.id === state.activeId) redraw.messages();
    return;
  }
  const answer = waiting ?? { role: 'assistant', content: '', pending: true, answerId: record.answer_id };
  if (!waiting) conversation.messages.push(answer);
  applyRecord(conversation, answer, record);
  await followAnswer(conversation, answer, record);
}

// Every conversation's answer that was still arriving when the page went away.
export function resumeAnswers() {
  for (const c of state.conversations) resumeAnswer(c);
}

// Follows a kept answer as the server writes it, until it ends or the reader stops it.
async function followAnswer(conversation, answer, first) {
  let record = first;
  const controller = new AbortController();
  const run = { controller, answer, started: record.state !== 'preparing', progress: null };
  state.runs.set(conversation.id, run);
  if (conversation.id === state.activeId) redraw.page();
  else redraw.list();
  const stopWatching = watchProgress(conversation.id, run);
  let failures = 0;
  while (record.running && !controller.signal.aborted && !state.leaving) {
    const before = record;
    try {
      record = (await keptAnswer(state.settings, conversation.id, record.version)) ?? { ...record, running: false, state: 'interrupted' };
      failures = 0;
    } catch {
      failures += 1;
      if (failures > 5) break;
      await new Promise((resolve) => { setTimeout(resolve, 1000 * failures); });
      continue;
    }
    // A newer answer took its place (asked from another page): this one ends as it stood.
    if (record.answer_id !== answer.answerId) {
      record = { ...before, running: false, state: 'stopped' };
      break;
    }
    applyRecord(conversation, answer, record);
    if (!run.started && record.state !== 'preparing') {
      run.started = true;
      stopWatching();
    }
    persistSoon();
    showAnswer(conversation, answer, before.state !== record.state || before.sources?.length !== record.sources?.length);
  }
  stopWatching();
  if (state.leaving) return;
  if (controller.signal.aborted || record.running || record.state === 'stopped' || record.state === 'interrupted') {
    answer.stopped = true;
  }
  endRun(conversation, answer);
}
