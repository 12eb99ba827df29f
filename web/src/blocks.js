// A growing Markdown text cut into its top-level blocks, so that a streaming answer costs the
// page work in proportion to what arrives, not to all it has shown so far: blocks that can no
// longer change are settled and never lexed again; only the text after them is lexed anew.
// Also the lexer's setup (GFM, line breaks, $…$ and $$…$$ math), shared with the renderer.
import { marked } from 'marked';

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

// Blocks kept open at the end of the text. A block's extent is sure only once two more have
// begun after it: the last line may be partial ("text\n-" is a heading underline until "- item"
// makes it a list), and the lexer folds some blocks into the one before (a paragraph takes an
// indented line after it).
const OPEN_BLOCKS = 2;

// The page's title is the only h1; an answer's headings start at h2 and never skip a level,
// whatever levels the model wrote ("### A" then "##### B" become h2 and h3). A heading's level
// follows from the headings before it only, so a settled heading keeps its level.
function levelHeading(token, outline) {
  while (outline.length && outline.at(-1).depth > token.depth) outline.pop();
  const top = outline.at(-1);
  if (top?.depth === token.depth) {
    token.depth = top.level;
    return;
  }
  const level = Math.min(6, (top?.level ?? 1) + 1);
  outline.push({ depth: token.depth, level });
  token.depth = level;
}

// A block: its tokens (blank lines kept with the block before them) and a key that changes
// whenever its rendering would (its text and its heading levels).
function blocksOf(tokens) {
  const groups = [];
  for (const token of tokens) {
    if (token.type === 'space' && groups.length) groups.at(-1).push(token);
    else groups.push([token]);
  }
  return groups.map((group) => ({ tokens: group, raw: group.map((g) => g.raw).join('') }));
}

function keyOf(block) {
  return block.tokens.map((g) => (g.type === 'heading' ? `${g.depth}|` : '') + g.raw).join('');
}

// Adds the link definitions ("[id]: url") among tokens and the tokens within them; the first
// definition of a label counts, as in the lexer.
function definitions(tokens, links) {
  for (const token of tokens ?? []) {
    if (token.type === 'def') links[token.tag] ??= { href: token.href, title: token.title };
    definitions(token.tokens, links);
    if (token.type === 'list') for (const item of token.items) definitions(item.tokens, links);
  }
}

export class BlockStream {
  constructor() {
    this.reset();
  }

  reset() {
    this.text = '';
    this.settledLength = 0; // characters of the text in settled blocks
    this.outline = []; // the open headings after the settled blocks: { depth, level }
    this.links = Object.create(null); // the link definitions of settled blocks
    this.lexed = 0; // characters lexed so far (the tests read it)
  }

  // Takes the whole text so far. Returns the blocks that settle with it (in order, after those of
  // earlier calls) and the blocks still open after them; restarted is true when the text does
  // not continue the one before and the caller must drop every block it holds. Each block is
  // { tokens, raw, key }; links are the link definitions of the text, for the renderer.
  update(whole) {
    const text = whole.includes('\r') ? whole.replace(/\r\n?/g, '\n') : whole;
    const restarted = !text.startsWith(this.text.slice(0, this.settledLength));
    if (restarted) this.reset();
    this.text = text;
    const tail = text.slice(this.settledLength);
    // References in the new text resolve against the definitions of settled blocks too.
    const lexer = new marked.Lexer(marked.defaults);
    Object.assign(lexer.tokens.links, this.links);
    const tokens = lexer.lex(tail);
    this.lexed += tail.length;
    const blocks = blocksOf(tokens);
    // The lexer's blocks cover the text exactly; were they ever not to, nothing settles.
    const covered = blocks.reduce((n, b) => n + b.raw.length, 0) === tail.length;
    const settling = covered ? Math.max(0, blocks.length - OPEN_BLOCKS) : 0;
    const settled = blocks.slice(0, settling);
    for (const block of settled) {
      for (const token of block.tokens) if (token.type === 'heading') levelHeading(token, this.outline);
      definitions(block.tokens, this.links);
      this.settledLength += block.raw.length;
    }
    const outline = this.outline.map((h) => ({ ...h }));
    const open = blocks.slice(settling);
    for (const block of open) {
      for (const token of block.tokens) if (token.type === 'heading') levelHeading(token, outline);
    }
    for (const block of blocks) block.key = keyOf(block);
    return { restarted, settled, open, links: tokens.links };
  }
}
