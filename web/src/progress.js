// What the server is doing for an answer before its text begins: indexing the named files (with
// each file's state), retrieving, preparing. Read from the server while the answer is prepared,
// shown under the messages.
import { getJSON } from './api.js';
import { $, baseName, element } from './dom.js';
import { t } from './i18n.js';
import { state } from './state.js';

function describeProgress(p) {
  if (p.step === 'indexing') {
    let text = t('prog-indexing', { done: p.files_done, total: p.files_total });
    if (p.files_failed) text += `, ${t('prog-failed', { n: p.files_failed })}`;
    return text;
  }
  if (p.step === 'retrieving') return t('prog-retrieving');
  if (p.step === 'preparing') return t('prog-preparing');
  if (p.step === 'answering') return t('prog-answering');
  return '';
}

// How many of the request's files are done, as a bar.
function progressBar(p) {
  const bar = element('div', 'progress-bar');
  bar.dataset.testid = 'progress-bar';
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', t('prog-label'));
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', String(p.files_total));
  const finished = p.files_done + p.files_failed;
  bar.setAttribute('aria-valuenow', String(finished));
  const fill = element('div', 'progress-fill');
  fill.style.width = `${Math.round((100 * finished) / p.files_total)}%`;
  bar.append(fill);
  return bar;
}

// Each of the request's files (the first 50) with its state.
function fileStates(p) {
  const list = element('ul', 'progress-files');
  for (const f of p.files.slice(0, 50)) {
    const li = element('li', `file-state state-${f.state}`);
    li.dataset.testid = 'file-state';
    li.dataset.state = f.state;
    li.title = f.path;
    li.append(element('span', 'file-name', baseName(f.path)),
      element('span', 'state-badge', t(`state-${f.state}`)));
    if (f.reason) li.append(element('span', 'state-reason', f.reason));
    // What a slow converter says it is doing ("OCR page 3 of 12").
    else if (p.current_detail && f.path === p.current_file && f.state === 'converting') {
      li.append(element('span', 'state-detail', p.current_detail));
    }
    list.append(li);
  }
  return list;
}

// The shown conversation's answer while it is prepared: what the server is doing, shown until
// the answer's text begins.
export function renderProgress() {
  const box = $('progress');
  const run = state.runs.get(state.activeId);
  const p = run?.progress;
  const text = p && !run.started ? describeProgress(p) : '';
  if (!text) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const line = element('div', 'progress-text', text);
  line.dataset.testid = 'progress-text';
  const parts = [line];
  if (p.files_total > 0) parts.push(progressBar(p));
  if (p.files?.length) parts.push(fileStates(p));
  box.replaceChildren(...parts);
  box.hidden = false;
}

export function watchProgress(conversationId, run) {
  let stopped = false;
  const tick = async () => {
    if (stopped || run.started) return;
    try {
      const p = await getJSON(`/api/progress/${encodeURIComponent(conversationId)}`, state.settings);
      // "done" and "idle" belong to an earlier request until this one has been received.
      if (!stopped && !run.started && p.step !== 'done' && p.step !== 'idle') {
        run.progress = p;
        if (conversationId === state.activeId) renderProgress();
      }
    } catch { /* the answer itself reports problems */ }
    setTimeout(tick, 400);
  };
  setTimeout(tick, 150);
  return () => { stopped = true; };
}

// What happened to the request's files, read once the answer has begun.
export async function failedFiles(conversationId) {
  try {
    const p = await getJSON(`/api/progress/${encodeURIComponent(conversationId)}`, state.settings);
    return (p.files ?? []).filter((f) => f.state === 'failed').map((f) => ({ path: f.path, reason: f.reason || '' }));
  } catch {
    return [];
  }
}
