// Answers rendered as Markdown: sanitised HTML, math (KaTeX, as MathML so no inline styles are
// needed), highlighted code with a copy button, tables that scroll on their own. Images from
// anywhere but data: URLs are never loaded: they become links the reader may open.
//
// A streaming answer is rendered block by block: each top-level Markdown block keeps its DOM
// nodes while its source text is unchanged, so a new piece re-renders only the block it
// extends (usually the last one) instead of the whole answer.
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';
import katex from 'katex';
import { marked } from 'marked';

import { t } from './i18n.js';

// Math is written by the lexer as an empty placeholder carrying its TeX; it is filled in after
// sanitising, by KaTeX, whose output escapes the TeX it is given.
function mathToken(display) {
  return (raw, tex) => ({ type: display ? 'mathBlock' : 'mathInline', raw, tex: tex.trim() });
}
function placeholder(token, display) {
  const tag = display ? 'div' : 'span';
  return `<${tag} class="math${display ? ' math-display' : ''}" data-tex="${escapeAttr(token.tex)}"></${tag}>`;
}
function escapeAttr(text) {
  return text.replaceAll('&', '&amp;').replaceAll('"', '&quot;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
}

const BLOCK_MATH = /^\$\$([\s\S]+?)\$\$[ \t]*(?:\n|$)|^\\\[([\s\S]+?)\\\][ \t]*(?:\n|$)/;
// Inline $...$ needs a non-space after the opening and before the closing dollar, and no digit
// right after the closing one, so prices ("$5 and $10") stay text.
const INLINE_MATH = /^\$(?!\s)((?:\\.|[^\\$\n])+?)(?<!\s)\$(?!\d)|^\\\(([\s\S]+?)\\\)/;

marked.use({
  gfm: true,
  breaks: true,
  extensions: [
    {
      name: 'mathBlock',
      level: 'block',
      start: (src) => src.match(/\$\$|\\\[/)?.index,
      tokenizer(src) {
        const m = BLOCK_MATH.exec(src);
        if (m) return mathToken(true)(m[0], m[1] ?? m[2]);
        return undefined;
      },
      renderer: (token) => placeholder(token, true),
    },
    {
      name: 'mathInline',
      level: 'inline',
      start: (src) => src.match(/\$|\\\(/)?.index,
      tokenizer(src) {
        const m = INLINE_MATH.exec(src);
        if (m) return mathToken(false)(m[0], m[1] ?? m[2]);
        return undefined;
      },
      renderer: (token) => placeholder(token, false),
    },
  ],
});

// Images keep their address only as data, so the browser never requests it.
DOMPurify.addHook('uponSanitizeElement', (node, data) => {
  if (data.tagName !== 'img') return;
  const src = node.getAttribute('src') || '';
  if (!/^data:image\/(png|jpe?g|gif|webp|avif);/i.test(src)) {
    node.setAttribute('data-remote-src', src);
    node.removeAttribute('src');
    node.removeAttribute('srcset');
  }
});

const PURIFY = { ADD_ATTR: ['data-tex', 'data-remote-src', 'target'], FORBID_TAGS: ['style', 'form', 'input', 'button'] };

function renderMath(root) {
  for (const node of root.querySelectorAll('.math[data-tex]')) {
    const display = node.classList.contains('math-display');
    try {
      katex.render(node.dataset.tex, node, { displayMode: display, output: 'mathml', throwOnError: false, trust: false });
    } catch {
      node.textContent = node.dataset.tex;
    }
  }
}

function replaceRemoteImages(root) {
  for (const img of root.querySelectorAll('img[data-remote-src]')) {
    const href = img.dataset.remoteSrc;
    const alt = img.getAttribute('alt') || href;
    const link = document.createElement('a');
    link.className = 'remote-image';
    link.textContent = t('remote-image', { alt });
    link.title = t('remote-image-title');
    if (/^https?:\/\//i.test(href)) link.href = href;
    img.replaceWith(link);
  }
}

// Scrollable regions must be reachable with the keyboard.
function focusable(node, label) {
  node.tabIndex = 0;
  node.setAttribute('role', 'region');
  node.setAttribute('aria-label', label);
}

function decorate(root) {
  replaceRemoteImages(root);
  renderMath(root);
  for (const block of root.querySelectorAll('pre > code')) {
    const lang = /language-([\w+#-]+)/.exec(block.className)?.[1];
    if (lang && !hljs.getLanguage(lang)) block.className = '';
    hljs.highlightElement(block);
    const pre = block.parentElement;
    focusable(pre, lang ? `${t('code-label')} (${lang})` : t('code-label'));
    const copy = document.createElement('button');
    copy.className = 'copy-code';
    copy.type = 'button';
    copy.textContent = t('copy');
    copy.setAttribute('aria-label', t('copy-code'));
    copy.addEventListener('click', () => copyText(block.textContent, copy));
    pre.appendChild(copy);
  }
  for (const table of root.querySelectorAll('table')) {
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    focusable(wrap, t('table-label'));
    table.replaceWith(wrap);
    wrap.appendChild(table);
  }
  for (const math of root.querySelectorAll('.math-display')) focusable(math, math.dataset.tex.slice(0, 60));
  for (const link of root.querySelectorAll('a[href]')) {
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
  }
}

// The page's title is the only h1; an answer's headings start at h2 and never skip a level,
// whatever levels the model wrote ("### A" then "##### B" become h2 and h3).
function levelHeadings(tokens) {
  const depths = [...new Set(tokens.filter((t) => t.type === 'heading').map((t) => t.depth))].sort((a, b) => a - b);
  for (const token of tokens) {
    if (token.type === 'heading') token.depth = Math.min(6, 2 + depths.indexOf(token.depth));
  }
}

function renderTokens(tokens, links) {
  const list = Object.assign([...tokens], { links });
  const fragment = DOMPurify.sanitize(marked.parser(list), { ...PURIFY, RETURN_DOM_FRAGMENT: true });
  decorate(fragment);
  return fragment;
}

// Renders Markdown into an element, reusing the nodes of blocks whose text has not changed
// since the last call on the same element.
export class MarkdownView {
  constructor(element) {
    this.element = element;
    this.blocks = []; // { raw, nodes }
    this.renders = 0; // blocks rendered so far (the browser tests read it)
  }

  update(text) {
    const tokens = marked.lexer(text);
    levelHeadings(tokens);
    const next = [];
    let i = 0;
    // Blank lines are their own "space" tokens; keep them with the block before.
    const groups = [];
    for (const token of tokens) {
      if (token.type === 'space' && groups.length) groups.at(-1).push(token);
      else groups.push([token]);
    }
    for (const group of groups) {
      const raw = group.map((g) => (g.type === 'heading' ? `${g.depth}|` : '') + g.raw).join('');
      const old = this.blocks[i];
      if (old && old.raw === raw) {
        next.push(old);
      } else {
        const fragment = renderTokens(group, tokens.links);
        this.renders += 1;
        const holder = document.createElement('div');
        holder.className = 'md-block';
        holder.appendChild(fragment);
        if (old) old.node.replaceWith(holder);
        else this.element.appendChild(holder);
        next.push({ raw, node: holder });
      }
      i += 1;
    }
    for (const stale of this.blocks.slice(i)) stale.node.remove();
    this.blocks = next;
    this.element.dataset.renders = String(this.renders);
  }
}

export function renderMarkdown(element, text) {
  element.replaceChildren();
  new MarkdownView(element).update(text);
}

export async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  if (button) {
    const label = button.textContent;
    button.textContent = t('copied');
    setTimeout(() => { button.textContent = label; }, 1200);
  }
}
