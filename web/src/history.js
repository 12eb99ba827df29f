// The conversation list's order and groups, and the automatic title of a new conversation.
import { t } from './i18n.js';

// When the conversation was last used: asked in, answered or opened for a question.
export function lastUse(c) {
  return Number(c.usedAt) || Number(c.createdAt) || 0;
}

const DAY = 24 * 60 * 60 * 1000;

function startOfDay(time) {
  const d = new Date(time);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The group of a time: "today", "yesterday", "week" (the six days before) or "older".
export function dayGroup(time, now = Date.now()) {
  const today = startOfDay(now);
  if (time >= today) return 'today';
  if (time >= today - DAY) return 'yesterday';
  if (time >= today - 7 * DAY) return 'week';
  return 'older';
}

// The conversations most recently used first, in their day groups: [{group, label, items}].
export function groupByLastUse(conversations, now = Date.now()) {
  const sorted = [...conversations].sort((a, b) => lastUse(b) - lastUse(a));
  const groups = [];
  for (const c of sorted) {
    const group = dayGroup(lastUse(c), now);
    if (groups.at(-1)?.group !== group) groups.push({ group, label: t(`day-${group}`), items: [] });
    groups.at(-1).items.push(c);
  }
  return groups;
}

// A title from the first question: its words without the references (quoted ones included);
// a question of references alone is named after the first file.
export function titleFrom(text) {
  const words = text
    .replace(/@(?:"[^"\n]*"?|'[^'\n]*'?)/g, ' ')
    .replace(/@\S*/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  if (words) return words.slice(0, 40);
  const first = /@(?:"([^"\n]+)"|'([^'\n]+)'|(\S+))/.exec(text);
  const path = (first?.[1] ?? first?.[2] ?? first?.[3] ?? '').replace(/[\\/]+$/, '');
  return path.split(/[\\/]/).pop().slice(0, 40) || t('new-chat-title');
}
