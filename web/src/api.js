// Talking to the Quirevo server: the chat stream, the page's /api/ endpoints and the token.

export class AuthError extends Error {}

// References as the server finds them: "@" then a drive, "./", "../", "/" path or any a/b path.
const REFERENCE = /@((?:[A-Za-z]:[\\/]|\.{0,2}[\\/])[^ \t\n\r\f]+|[^ \t\n\r\f]+[\\/][^ \t\n\r\f]+)/g;

export function findReferences(text) {
  return [...text.replaceAll('@全部', '').replaceAll('@all', '').matchAll(REFERENCE)].map((m) => m[1]);
}

function headers(settings, conversationId) {
  const h = { 'Content-Type': 'application/json' };
  if (conversationId) h['X-Conversation-Id'] = conversationId;
  if (settings.token) h.Authorization = `Bearer ${settings.token}`;
  return h;
}

export async function getJSON(path, settings) {
  const res = await fetch(path, { headers: headers(settings) });
  if (res.status === 401) throw new AuthError('access token needed');
  if (!res.ok) throw new Error(`${res.status} ${await res.text()}`);
  return res.json();
}

function decodeSources(value) {
  if (!value) return [];
  try {
    const b64 = value.replaceAll('-', '+').replaceAll('_', '/');
    const bytes = Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return [];
  }
}

// The error event the server writes when the upstream fails mid-answer.
const ERROR_EVENT = /^\n\n\[Error: ([\s\S]*)\]$/;

// Streams one answer. Calls onStart(sources) when the answer begins, onDelta(text) for every
// piece and onError(message) for an upstream error event. Resolves when the stream ends.
export async function streamChat({ settings, conversationId, messages, signal, onStart, onDelta, onError }) {
  const body = { model: settings.model || 'deepseek-v4-flash', stream: true, messages };
  if (settings.temperature !== '' && settings.temperature !== undefined) {
    body.temperature = Number(settings.temperature);
  }
  const res = await fetch('/v1/chat/completions', {
    method: 'POST',
    headers: headers(settings, conversationId),
    body: JSON.stringify(body),
    signal,
  });
  if (res.status === 401) throw new AuthError('access token needed');
  if (!res.ok) throw new Error(`${res.status} ${(await res.text()).trim()}`);
  onStart(decodeSources(res.headers.get('X-Quirevo-Sources')));

  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      for (const line of event.split('\n')) {
        if (!line.startsWith('data: ')) continue;
        const payload = line.slice(6);
        if (payload === '[DONE]') return;
        let chunk;
        try {
          chunk = JSON.parse(payload);
        } catch {
          continue;
        }
        const content = chunk?.choices?.[0]?.delta?.content;
        if (typeof content !== 'string' || content === '') continue;
        const error = ERROR_EVENT.exec(content);
        if (error) onError(error[1]);
        else onDelta(content);
      }
    }
  }
}
