// Citation markers in an answer ("[1]", "[2, 3]", or a passage's id such as "chunk_004") made
// into links to the passages listed under it, and passages shown with their line numbers.
import { t } from './i18n.js';

const MARKER = /\[(\d+(?:\s*[,，]\s*\d+)*)\]|\b(chunk_\d{3,})\b/g;
const SKIPPED = new Set(['A', 'CODE', 'PRE', 'KBD', 'SCRIPT', 'STYLE', 'math', 'MATH']);

function textNodes(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      for (let p = node.parentNode; p && p !== root; p = p.parentNode) {
        if (SKIPPED.has(p.nodeName) || p.classList?.contains('math')) return NodeFilter.FILTER_REJECT;
      }
      MARKER.lastIndex = 0;
      return MARKER.test(node.data) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
    },
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  return nodes;
}

function citeLink(index, text, hrefOf) {
  const link = document.createElement('a');
  link.className = 'cite';
  link.href = `#${hrefOf(index)}`;
  link.dataset.passage = String(index);
  link.dataset.testid = 'cite';
  link.textContent = text;
  link.setAttribute('aria-label', t('cite-link', { n: index + 1 }));
  return link;
}

// The passages a marker names, as indexes into sources; [] when it names none of them.
function namedPassages(match, sources) {
  if (match[1]) {
    const numbers = match[1].split(/\s*[,，]\s*/).map(Number);
    return numbers.every((n) => n >= 1 && n <= sources.length) ? numbers.map((n) => n - 1) : [];
  }
  const same = sources.flatMap((s, i) => (s.id === match[2] ? [i] : []));
  return same.length === 1 ? same : [];
}

// Replaces the markers in the rendered answer by links; hrefOf(index) is the id of the
// passage's element. Text in code, links and math is left alone.
export function linkCitations(root, sources, hrefOf) {
  if (!sources?.length) return 0;
  let linked = 0;
  for (const node of textNodes(root)) {
    const parts = [];
    let at = 0;
    for (const match of node.data.matchAll(MARKER)) {
      const named = namedPassages(match, sources);
      if (!named.length) continue;
      parts.push(node.data.slice(at, match.index));
      if (match[2]) {
        parts.push(citeLink(named[0], match[0], hrefOf));
      } else {
        parts.push('[');
        named.forEach((n, k) => {
          if (k) parts.push(', ');
          parts.push(citeLink(n, String(n + 1), hrefOf));
        });
        parts.push(']');
      }
      at = match.index + match[0].length;
      linked += named.length;
    }
    if (!parts.length) continue;
    parts.push(node.data.slice(at));
    node.replaceWith(...parts);
  }
  return linked;
}

// Fills a passage's element with its lines, each numbered from firstLine (when known).
export function showNumberedLines(pre, text, firstLine) {
  if (!Number.isFinite(firstLine)) {
    pre.textContent = text;
    return;
  }
  const lines = text.split('\n');
  if (lines.length > 1 && lines.at(-1) === '') lines.pop();
  const width = String(firstLine + lines.length - 1).length;
  pre.replaceChildren(...lines.map((line, i) => {
    const row = document.createElement('span');
    row.className = 'passage-line';
    const number = document.createElement('span');
    number.className = 'line-number';
    number.textContent = String(firstLine + i).padStart(width, ' ');
    row.append(number, document.createTextNode(`${line}\n`));
    return row;
  }));
}
