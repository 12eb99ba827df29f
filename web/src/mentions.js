// The "@" menu of the message box. A bare word after "@" offers @all, the conversation's files
// and folders, recent paths and the entries of the server's working folder; once the text holds
// a "/" (or "\") it lists the folder typed so far from the server, so any file can be reached
// by browsing. Choosing a folder goes into it; choosing a file finishes the reference.
//
// The message box sits in a combobox (named, with aria-expanded) whose listbox is the menu; the
// box points at the highlighted option with aria-activedescendant.
import { t } from './i18n.js';

export function mentionAtCaret(textarea) {
  const before = textarea.value.slice(0, textarea.selectionStart);
  const match = /(^|\s)@(?:"([^"\n]*)|([^\s]*))$/.exec(before);
  if (!match) return null;
  if (match[2] !== undefined) return { start: before.length - match[2].length - 2, query: match[2], quoted: true };
  return { start: before.length - match[3].length - 1, query: match[3] };
}

// The reference the menu writes: in quotes when the path holds a blank or a quote, as the server
// reads "@"My Report.docx"". A folder's closing quote comes after the caret, so browsing goes on
// inside the quotes. Returns the text and where the caret goes in it.
export function writtenReference(path, folder) {
  if (!/[\s"']/.test(path)) {
    const text = '@' + path + (folder ? '' : ' ');
    return { text, caret: text.length };
  }
  const text = '@"' + path + '"' + (folder ? '' : ' ');
  return { text, caret: folder ? text.length - 1 : text.length };
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export class MentionMenu {
  // sources.local(): Promise<string[]> (paths, "all" first); sources.complete(prefix):
  // Promise<{entries: [{name, kind, size}]}> from the server.
  constructor({ textarea, menu, combo, sources }) {
    this.textarea = textarea;
    this.menu = menu;
    this.combo = combo;
    this.sources = sources;
    this.items = []; // { insert, label, detail, folder }
    this.selected = 0;
    this.mention = null;
    this.sequence = 0;
    this.timer = null;
    textarea.addEventListener('input', () => this.schedule());
    textarea.addEventListener('click', () => this.schedule());
    textarea.addEventListener('keydown', (e) => this.onKey(e), true);
    textarea.addEventListener('blur', () => setTimeout(() => this.close(), 150));
  }

  get open() {
    return !this.menu.hidden;
  }

  schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.update(), 90);
  }

  async update() {
    const sequence = ++this.sequence;
    this.mention = mentionAtCaret(this.textarea);
    if (!this.mention) {
      this.close();
      return;
    }
    const items = await this.suggestions(this.mention.query);
    if (sequence !== this.sequence) return; // a newer keystroke has its own answer coming
    this.items = items.slice(0, 60);
    if (this.items.length === 0) {
      this.close();
      return;
    }
    this.selected = Math.min(this.selected, this.items.length - 1);
    this.render();
  }

  async suggestions(query) {
    const cut = Math.max(query.lastIndexOf('/'), query.lastIndexOf('\\'));
    if (cut >= 0) {
      return this.serverEntries(query, query.slice(0, cut + 1));
    }
    const lower = query.toLowerCase();
    const local = (await this.sources.local())
      .filter((s) => s.toLowerCase().includes(lower))
      .map((s) => ({ insert: s, label: '@' + s, detail: s === 'all' ? t('all-hint') : '', folder: false }));
    // "~/" browses the home folder, as a message names it.
    if ('~/'.startsWith(query)) local.push({ insert: '~/', label: '@~/', detail: t('home-folder'), folder: true });
    const here = await this.serverEntries('./' + query, './');
    const seen = new Set(local.map((i) => i.insert));
    return [...local.slice(0, 12), ...here.filter((i) => !seen.has(i.insert))];
  }

  async serverEntries(prefix, typedFolder) {
    try {
      const { entries } = await this.sources.complete(prefix);
      return entries.map((e) => ({
        insert: typedFolder + e.name + (e.kind === 'folder' ? '/' : ''),
        label: e.name + (e.kind === 'folder' ? '/' : ''),
        detail: e.kind === 'folder' ? t('folder') : formatSize(e.size),
        folder: e.kind === 'folder',
      }));
    } catch {
      return [];
    }
  }

  render() {
    this.menu.replaceChildren(...this.items.map((item, i) => {
      const li = document.createElement('li');
      li.id = `mention-option-${i}`;
      li.setAttribute('role', 'option');
      li.setAttribute('aria-selected', String(i === this.selected));
      li.dataset.testid = 'mention-item';
      li.dataset.insert = item.insert;
      if (i === this.selected) li.classList.add('selected');
      const label = document.createElement('span');
      label.className = 'mention-label';
      label.textContent = item.label;
      li.append(label);
      if (item.detail) {
        const detail = document.createElement('span');
        detail.className = 'mention-detail';
        detail.textContent = item.detail;
        li.append(detail);
      }
      li.addEventListener('mousedown', (e) => {
        e.preventDefault();
        this.choose(i);
      });
      return li;
    }));
    this.menu.hidden = false;
    this.combo.setAttribute('aria-expanded', 'true');
    this.textarea.setAttribute('aria-activedescendant', `mention-option-${this.selected}`);
    this.menu.querySelector('.selected')?.scrollIntoView({ block: 'nearest' });
  }

  close() {
    this.menu.hidden = true;
    this.combo.setAttribute('aria-expanded', 'false');
    this.textarea.removeAttribute('aria-activedescendant');
  }

  choose(index) {
    if (!this.mention) return;
    const item = this.items[index];
    const value = this.textarea.value;
    const caret = this.textarea.selectionStart;
    const written = writtenReference(item.insert, item.folder);
    // The closing quote written with a folder is replaced along with the mention.
    const after = this.mention.quoted && value[caret] === '"' ? caret + 1 : caret;
    this.textarea.value = value.slice(0, this.mention.start) + written.text + value.slice(after);
    const position = this.mention.start + written.caret;
    this.textarea.setSelectionRange(position, position);
    this.selected = 0;
    this.close();
    this.textarea.dispatchEvent(new Event('input'));
    this.textarea.focus();
  }

  onKey(e) {
    if (!this.open) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      this.selected = (this.selected + step + this.items.length) % this.items.length;
      this.render();
    } else if (e.key === 'Enter' || e.key === 'Tab') {
      e.preventDefault();
      e.stopImmediatePropagation();
      this.choose(this.selected);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      this.close();
    }
  }
}
