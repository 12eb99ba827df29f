// Answers rendered as Markdown: sanitised HTML, math (KaTeX, as MathML so no inline styles are
// needed), highlighted code with a copy button, tables that scroll on their own. Images from
// anywhere but data: URLs are never loaded: they become links the reader may open.
//
// A streaming answer is rendered block by block (see blocks.js): settled blocks are rendered
// once and kept; the open blocks at the end keep their DOM nodes while their text is unchanged,
// so a new piece re-renders only the block it extends.
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';
import katex from 'katex';
import { marked } from 'marked';

import { BlockStream } from './blocks.js';
import { t } from './i18n.js';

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

function renderTokens(tokens, links) {
  const list = Object.assign([...tokens], { links });
  const fragment = DOMPurify.sanitize(marked.parser(list), { ...PURIFY, RETURN_DOM_FRAGMENT: true });
  decorate(fragment);
  return fragment;
}

// Renders Markdown into an element as its text grows: blocks rendered once are kept, and of the
// open blocks at the end only those whose text changed are rendered again.
export class MarkdownView {
  constructor(element) {
    this.element = element;
    this.blocks = new BlockStream();
    this.open = []; // the open blocks shown: { key, node }
    this.text = null;
    this.renders = 0; // blocks rendered so far (the browser tests read it)
  }

  update(text) {
    if (text === this.text) return;
    this.text = text;
    const { restarted, settled, open, links } = this.blocks.update(text);
    if (restarted) {
      this.element.replaceChildren();
      this.open = [];
    }
    // The shown open blocks line up with the blocks after the settled ones shown so far.
    const shown = this.open;
    const next = [...settled, ...open].map((block, i) => {
      const old = shown[i];
      if (old && old.key === block.key) return old;
      const holder = document.createElement('div');
      holder.className = 'md-block';
      holder.appendChild(renderTokens(block.tokens, links));
      this.renders += 1;
      if (old) old.node.replaceWith(holder);
      else this.element.appendChild(holder);
      return { key: block.key, node: holder };
    });
    for (const stale of shown.slice(next.length)) stale.node.remove();
    this.open = next.slice(settled.length);
    this.element.dataset.renders = String(this.renders);
    this.element.dataset.lexed = String(this.blocks.lexed);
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
