// Talking to the Quirevo server: the chat stream, the page's /api/ endpoints and the token.

export class AuthError extends Error {}

// References as the server finds them: "@" then a drive, "./", "../", "/" path or any a/b path.
const REFERENCE = /@((?:[A-Za-z]:[\\/]|\.{0,2}[\\/])[^ \t\n\r\f]+|[^ \t\n\r\f]+[\\/][^ \t\n\r\f]+)/g;

// "@"path with spaces"" and "@'...'", closed on their line.
const QUOTED = /@(?:"([^"\n]+)"|'([^'\n]+)')/g;

export function findReferences(text) {
  const rest = text.replaceAll('@全部', '').replaceAll('@all', '');
  const quoted = [...rest.matchAll(QUOTED)].map((m) => m[1] ?? m[2]);
  return [...quoted, ...[...rest.replace(QUOTED, ' ').matchAll(REFERENCE)].map((m) => m[1])];
}

function headers(settings, conversationId, keepAnswer) {
  const h = { 'Content-Type': 'application/json' };
  if (conversationId) h['X-Conversation-Id'] = conversationId;
  // The server finishes a kept answer even when the page goes away, and keeps it for the page.
  if (keepAnswer) h['X-Quirevo-Keep-Answer'] = keepAnswer;
  if (settings.token) h.Authorization = `Bearer ${settings.token}`;
  return h;
}

// The message of an error answer: {"error":{"message",...}}, {"error":true,"message"} or text.
export function errorMessage(status, text) {
  const body = text.trim();
  try {
    const json = JSON.parse(body);
    const message = typeof json?.error === 'object' ? json.error?.message : json?.message;
    if (typeof message === 'string' && message) return `${status}: ${message}`;
  } catch { /* not JSON */ }
  return `${status}: ${body || 'no details'}`;
}

// A refused request, with what the page needs to word it: the status, the error's code, the
// wait a 429 asks for (seconds, from Retry-After) and the server's own message.
export class RequestError extends Error {
  constructor(status, text, { code = null, retryAfter = null, detail = '' } = {}) {
    super(errorMessage(status, text));
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
    this.detail = detail;
  }
}

// Retry-After as seconds: a number of seconds or an HTTP date; null when absent or unreadable.
export function retryAfterSeconds(value, now = Date.now()) {
  if (!value) return null;
  if (/^\s*\d+\s*$/.test(value)) return Number(value);
  const at = Date.parse(value);
  return Number.isNaN(at) ? null : Math.max(0, Math.ceil((at - now) / 1000));
}

async function failure(res) {
  const text = await res.text();
  // This server's own refusal carries the code "unauthorized"; an upstream's 401 is an answer
  // to show, not a reason to ask for the token.
  if (res.status === 401) {
    let error;
    try {
      error = JSON.parse(text)?.error;
    } catch { /* not JSON */ }
    if (typeof error !== 'object' || error === null || error.code === 'unauthorized') {
      return new AuthError('access token needed');
    }
  }
  let error = null;
  try {
    error = JSON.parse(text)?.error;
  } catch { /* not JSON */ }
  const detail = typeof error === 'object' && error !== null && typeof error.message === 'string' ? error.message : text.trim();
  return new RequestError(res.status, text, {
    code: typeof error?.code === 'string' ? error.code : null,
    retryAfter: retryAfterSeconds(res.headers.get('Retry-After')),
    detail,
  });
}

// Stores one file in the server's uploads folder (in the given subfolder of it) and returns
// {path, name, size}.
export async function uploadFile(file, { name = file.name, folder = '' } = {}, settings = {}) {
  const q = new URLSearchParams({ name });
  if (folder) q.set('folder', folder);
  const h = { 'Content-Type': 'application/octet-stream' };
  if (settings.token) h.Authorization = `Bearer ${settings.token}`;
  const res = await fetch(`/api/uploads?${q}`, { method: 'POST', headers: h, body: file });
  if (!res.ok) throw await failure(res);
  return res.json();
}

// Makes a new folder in the uploads folder for a dropped folder; returns {path, name}.
export async function uploadFolder(name, settings = {}) {
  const h = { 'Content-Type': 'application/octet-stream' };
  if (settings.token) h.Authorization = `Bearer ${settings.token}`;
  const res = await fetch(`/api/uploads/folders?${new URLSearchParams({ name })}`, { method: 'POST', headers: h });
  if (!res.ok) throw await failure(res);
  return res.json();
}

// The models the server offers, its configured model first; an empty list when it lists none
// or cannot be asked (the page then takes a typed name). Asked once, until a new token may
// open the list.
let listed;

export async function listModels(settings, { again = false } = {}) {
  if (again) listed = undefined;
  listed ??= getJSON('/v1/models', settings).then(
    (list) => [...new Set((Array.isArray(list?.data) ? list.data : [])
      .map((m) => m?.id).filter((id) => typeof id === 'string' && id !== ''))],
    () => {
      listed = undefined; // asked again next time
      return [];
    });
  return listed;
}

export async function getJSON(path, settings) {
  const res = await fetch(path, { headers: headers(settings) });
  if (!res.ok) throw await failure(res);
  return res.json();
}

export async function postJSON(path, body, settings) {
  const res = await fetch(path, { method: 'POST', headers: headers(settings), body: JSON.stringify(body) });
  if (!res.ok) throw await failure(res);
  return res.json();
}

// Any method; body (when given) is sent as JSON. A failure carries the answer's status.
export async function requestJSON(method, path, body, settings) {
  const res = await fetch(path, {
    method, headers: headers(settings), ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  if (!res.ok) {
    const error = await failure(res);
    error.status = res.status;
    throw error;
  }
  return res.json();
}

// A list carried in a response header: JSON, or JSON in base64url (UTF-8) as the sources are.
export function decodeHeaderList(value) {
  if (!value) return [];
  try {
    const direct = JSON.parse(value);
    if (Array.isArray(direct)) return direct;
  } catch { /* encoded */ }
  try {
    const b64 = value.replaceAll('-', '+').replaceAll('_', '/');
    const bytes = Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const list = JSON.parse(new TextDecoder().decode(bytes));
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

// The error event the server writes when the upstream fails mid-answer.
const ERROR_EVENT = /^\n\n\[Error: ([\s\S]*)\]$/;

const READ_MS = 10;
const pause = () => (globalThis.scheduler?.yield ? scheduler.yield() : new Promise((resolve) => setTimeout(resolve)));

// What a thinking model sends besides its answer, under either of the names servers use.
function reasoningOf(delta) {
  const text = delta?.reasoning_content ?? delta?.reasoning;
  return typeof text === 'string' ? text : '';
}

// A comment of the stream that carries a list its head could not: the head left at once while
// the request's files were indexed, before the sources and notices were known.
const NAMED_COMMENT = /^: ?(X-Quirevo-Sources|X-Quirevo-Notices): (.*)$/;

// Streams one answer with the given model (the server's own when empty). Calls
// onStart(sources, notices) when the answer begins (its first event), onDelta(text) for every
// piece of the answer, onReasoning(text) for every piece of a thinking model's reasoning,
// onUsage({prompt_tokens, completion_tokens}) for the token count the stream ends with, and
// onError(message) for an error event (an {"error":{...}} event, or the older "[Error: ...]"
// text piece). With keepAnswer (the answer's name), the server finishes and keeps the answer
// even when the page goes away (see followAnswer). Resolves when the stream ends.
export async function streamChat({
  settings, model, conversationId, keepAnswer, messages, signal, onStart, onDelta, onReasoning, onUsage, onError,
}) {
  const body = {
    model: model || (await listModels(settings))[0] || '',
    stream: true,
    stream_options: { include_usage: true },
    messages,
  };
  if (settings.temperature !== '' && settings.temperature !== undefined) {
    body.temperature = Number(settings.temperature);
  }
  const res = await fetch('/v1/chat/completions', {
    method: 'POST',
    headers: headers(settings, conversationId, keepAnswer),
    body: JSON.stringify(body),
    signal,
  });
  if (!res.ok) throw await failure(res);
  const lists = {
    'X-Quirevo-Sources': decodeHeaderList(res.headers.get('X-Quirevo-Sources')),
    'X-Quirevo-Notices': decodeHeaderList(res.headers.get('X-Quirevo-Notices')),
  };
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    onStart(lists['X-Quirevo-Sources'], lists['X-Quirevo-Notices']);
  };
  try {
    await readEvents(res, { start, lists, onDelta, onReasoning, onUsage, onError });
  } finally {
    start();
  }
}

async function readEvents(res, { start, lists, onDelta, onReasoning, onUsage, onError }) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let since = performance.now();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf('\n\n')) >= 0) {
      // What has been received is read without a pause of its own, so a fast stream would keep
      // the page busy until its end: reading lets the page draw and take input now and then.
      if (performance.now() - since > READ_MS) {
        await pause();
        since = performance.now();
      }
      const event = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      for (const line of event.split('\n')) {
        const named = NAMED_COMMENT.exec(line);
        if (named) lists[named[1]] = decodeHeaderList(named[2]);
        if (!line.startsWith('data: ')) continue;
        start();
        const payload = line.slice(6);
        if (payload === '[DONE]') return;
        let chunk;
        try {
          chunk = JSON.parse(payload);
        } catch {
          continue;
        }
        if (chunk?.error) {
          onError(typeof chunk.error === 'object' ? (chunk.error.message || JSON.stringify(chunk.error)) : String(chunk.error));
          continue;
        }
        if (chunk?.usage && typeof chunk.usage === 'object') {
          const { prompt_tokens: prompt, completion_tokens: completion } = chunk.usage;
          if (Number.isFinite(prompt) && Number.isFinite(completion)) {
            onUsage?.({ prompt_tokens: prompt, completion_tokens: completion });
          }
        }
        const delta = chunk?.choices?.[0]?.delta;
        const reasoning = reasoningOf(delta);
        if (reasoning) onReasoning?.(reasoning);
        const content = delta?.content;
        if (typeof content !== 'string' || content === '') continue;
        const error = ERROR_EVENT.exec(content);
        if (error) onError(error[1]);
        else onDelta(content);
      }
    }
  }
}

// ---- kept answers --------------------------------------------------------------------------

const answerPath = (id) => `/api/conversations/${encodeURIComponent(id)}`;

// The conversation's latest kept answer, or null when the server has none. With after (a
// version), waits while the answer is still being written until it changes past that version.
export async function keptAnswer(settings, conversationId, after) {
  const query = after === undefined ? '' : `?after=${after}`;
  const res = await fetch(`${answerPath(conversationId)}/answer${query}`, { headers: headers(settings) });
  if (res.status === 404) return null;
  if (!res.ok) throw await failure(res);
  return res.json();
}

// Stops the conversation's running answer on the server (its indexing, retrieval and model).
export async function stopAnswer(settings, conversationId) {
  return postJSON(`${answerPath(conversationId)}/stop`, {}, settings);
}
