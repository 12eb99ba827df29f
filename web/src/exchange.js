// Conversations out of and into the page: Markdown (for reading, with the passages each answer
// drew on) and JSON (for moving a chat to another browser), and the search over titles and text.
import { t } from './i18n.js';

export const EXPORT_FORMAT = 'quirevo-conversation';

const span = ([a, b]) => (a === b ? `${a}` : `${a}–${b}`);
const isPair = (v) => Array.isArray(v) && v.length === 2 && v.every(Number.isFinite);

// Where a passage is, as a person looks it up: "report.pdf, p. 3–4", "deck.pptx, slide 2",
// "notes.md, lines 120–168"; answers from before pages and lines were known give byte offsets.
export function citeLabel(s, name = s.path) {
  if (isPair(s.page)) {
    const slides = /\.(pptx?|odp)$/i.test(s.path);
    const one = s.page[0] === s.page[1];
    return t(slides ? (one ? 'cite-slide' : 'cite-slides') : 'cite-pages', { name, range: span(s.page) });
  }
  if (isPair(s.lines)) return t(s.lines[0] === s.lines[1] ? 'cite-line' : 'cite-lines', { name, range: span(s.lines) });
  return t('cite-bytes', { name, range: `${s.start_byte}–${s.end_byte}` });
}

function sourceLine(s) {
  const where = citeLabel(s, `\`${s.path}\``);
  return isPair(s.page) || isPair(s.lines)
    ? `- ${where} (${s.id}, bytes ${s.start_byte}–${s.end_byte})`
    : `- ${where} (${s.id})`;
}

export function toMarkdown(conversation) {
  const out = [`# ${conversation.title}`, ''];
  for (const m of conversation.messages) {
    if (m.role === 'user') {
      out.push(`## ${t('md-user')}`, '', m.content, '');
    } else {
      out.push(`## ${t('md-assistant')}`, '', m.content || '', '');
      if (m.error) out.push(`> ${t('error-prefix')}: ${m.error}`, '');
      if (m.sources?.length) {
        out.push(`### ${t('md-sources')}`, '', ...m.sources.map(sourceLine), '');
      }
    }
  }
  return out.join('\n');
}

export function toJSON(conversation) {
  const messages = conversation.messages.map(({ role, content, sources, error, notices }) => ({
    role, content, ...(sources?.length ? { sources } : {}), ...(error ? { error } : {}),
    ...(notices?.length ? { notices } : {}),
  }));
  return JSON.stringify({
    format: EXPORT_FORMAT, version: 1, id: conversation.id, title: conversation.title,
    createdAt: conversation.createdAt, messages,
  }, null, 2);
}

// Reads an exported chat. Throws an Error saying what is wrong; only user and assistant turns
// with text are taken, with their sources when they have the expected shape.
export function parseImport(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error('not JSON');
  }
  if (!data || typeof data !== 'object' || !Array.isArray(data.messages)) throw new Error('no "messages" list');
  const messages = [];
  for (const m of data.messages) {
    if (!m || (m.role !== 'user' && m.role !== 'assistant') || typeof m.content !== 'string') {
      throw new Error('a message without a user/assistant role and text');
    }
    const message = { role: m.role, content: m.content };
    if (Array.isArray(m.sources)) {
      message.sources = m.sources.filter((s) => s && typeof s.path === 'string' && Number.isFinite(s.start_byte) && Number.isFinite(s.end_byte));
    }
    if (typeof m.error === 'string') message.error = m.error;
    if (Array.isArray(m.notices)) message.notices = m.notices.filter((n) => n && typeof n.path === 'string');
    messages.push(message);
  }
  const title = typeof data.title === 'string' && data.title.trim() ? data.title.trim().slice(0, 200) : 'Imported chat';
  return { id: typeof data.id === 'string' ? data.id : '', title, messages, createdAt: Number(data.createdAt) || Date.now() };
}

export function fileNameFor(conversation, extension) {
  const base = conversation.title.replace(/[\\/:*?"<>|\s]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 60) || 'chat';
  return `${base}.${extension}`;
}

export function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// True when every word of the query is in the title or in the text of some message.
export function matches(conversation, query) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const haystack = [conversation.title, ...conversation.messages.map((m) => m.content)].join('\n').toLowerCase();
  return words.every((w) => haystack.includes(w));
}
