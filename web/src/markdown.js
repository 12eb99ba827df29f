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

// Set once: a configuration given with every call would be parsed again for every block.
DOMPurify.setConfig({
  ADD_ATTR: ['data-tex', 'data-remote-src', 'target'],
  FORBID_TAGS: ['style', 'form', 'input', 'button'],
  RETURN_DOM_FRAGMENT: true,
});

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
// Each region is numbered, as regions with the same name (two tables, two code blocks) could
// not be told apart.
let regions = 0;
function focusable(node, label) {
  regions += 1;
  node.tabIndex = 0;
  node.setAttribute('role', 'region');
  node.setAttribute('aria-label', `${label} · ${regions}`);
}

function decorate(root) {
  replaceRemoteImages(root);
  renderMath(root);
  for (const block of root.querySelectorAll('pre > code')) {
    const lang = /language-([\w+#-]+)/.exec(block.className)?.[1];
    // Code is highlighted in the language it names. Guessing the language would run every
    // grammar over it, again for each piece while a block streams (and "```j" names none yet).
    if (lang && hljs.getLanguage(lang)) hljs.highlightElement(block);
    else block.className = '';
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

function htmlOf(block, links) {
  return marked.parser(Object.assign([...block.tokens], { links }));
}

// Whether a block holds HTML the model wrote, which may leave elements open.
function hasRawHTML(block) {
  let found = false;
  marked.walkTokens(block.tokens, (token) => { found ||= token.type === 'html'; });
  return found;
}

function holderOf(fragment) {
  const holder = document.createElement('div');
  holder.className = 'md-block';
  holder.appendChild(fragment);
  return holder;
}

// Renders blocks into one element each. Blocks of Markdown alone are sanitised together (one
// parse for many blocks); a block with raw HTML is sanitised on its own, so whatever it leaves
// open cannot swallow the blocks after it.
function renderBlocks(blocks, links) {
  const holders = [];
  let batch = [];
  const flush = () => {
    if (!batch.length) return;
    const fragment = DOMPurify.sanitize(batch.map((b) => `<div class="md-block">${htmlOf(b, links)}</div>`).join(''));
    const parts = [...fragment.children];
    if (parts.length === batch.length && parts.every((p) => p.className === 'md-block')) {
      decorate(fragment);
      holders.push(...parts);
    } else {
      for (const b of batch) holders.push(holderOf(renderOne(b, links)));
    }
    batch = [];
  };
  for (const block of blocks) {
    if (hasRawHTML(block)) {
      flush();
      holders.push(holderOf(renderOne(block, links)));
    } else {
      batch.push(block);
    }
  }
  flush();
  return holders;
}

function renderOne(block, links) {
  const fragment = DOMPurify.sanitize(htmlOf(block, links));
  decorate(fragment);
  return fragment;
}

// Text is drawn in steps of at most this many characters, as many steps as fit in one task of
// about TASK_MS; text that arrives faster (or all at once) is drawn over the next frames, so
// the page never stops answering for long.
const STEP = 2048;
const TASK_MS = 30;
const CHUNK_BLOCKS = 32;

// Renders Markdown into an element as its text grows: blocks rendered once are kept, and of the
// open blocks at the end only those whose text changed are rendered again. onDraw is called
// after each frame that drew more of the text; data-drawing is set while text waits.
export class MarkdownView {
  constructor(element, { onDraw } = {}) {
    this.element = element;
    this.onDraw = onDraw;
    this.blocks = new BlockStream();
    this.open = []; // the open blocks shown: { key, node }
    this.text = ''; // the text drawn
    this.target = ''; // the text to draw
    this.frame = 0;
    this.chunk = null; // the chunk new blocks go into
    this.renders = 0; // blocks rendered so far (the browser tests read it)
  }

  update(text) {
    if (text === this.target) return;
    this.target = text;
    if (!text.startsWith(this.text)) this.draw('');
    // A frame already due draws the new text with the rest.
    if (!this.frame) this.advance();
  }

  advance() {
    const started = performance.now();
    while (this.text !== this.target) {
      const rest = this.target.length - this.text.length;
      this.draw(rest <= STEP ? this.target : this.target.slice(0, this.text.length + STEP));
      if (performance.now() - started >= TASK_MS) break;
    }
    const waiting = this.text !== this.target;
    this.element.toggleAttribute('data-drawing', waiting);
    if (waiting && !this.frame) {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.advance();
        this.onDraw?.();
      });
    }
  }

  draw(text) {
    this.text = text;
    const { restarted, settled, open, links } = this.blocks.update(text);
    if (restarted) {
      this.element.replaceChildren();
      this.open = [];
      this.chunk = null;
    }
    // The shown open blocks line up with the blocks after the settled ones shown so far.
    const shown = this.open;
    const blocks = [...settled, ...open];
    const kept = (block, i) => shown[i] && shown[i].key === block.key;
    const fresh = renderBlocks(blocks.filter((b, i) => !kept(b, i)), links);
    let k = 0;
    const next = blocks.map((block, i) => {
      if (kept(block, i)) return shown[i];
      const holder = fresh[k++];
      this.renders += 1;
      if (shown[i]) shown[i].node.replaceWith(holder);
      else this.append(holder);
      return { key: block.key, node: holder };
    });
    for (const stale of shown.slice(next.length)) stale.node.remove();
    this.open = next.slice(settled.length);
    this.element.dataset.renders = String(this.renders);
    this.element.dataset.lexed = String(this.blocks.lexed);
  }

  // Blocks go into chunks of CHUNK_BLOCKS, which the browser skips laying out and painting while
  // they are off screen: one chunk stands for many blocks, so its check on each frame (is it on
  // screen?) stays cheap however long the answer grows.
  append(holder) {
    if (!this.chunk || this.chunk.childElementCount >= CHUNK_BLOCKS) {
      this.chunk = document.createElement('div');
      this.chunk.className = 'md-chunk';
      this.element.appendChild(this.chunk);
    }
    this.chunk.appendChild(holder);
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
