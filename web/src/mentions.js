// The "@" menu of the message box: @all, the conversation's files and folders, recent paths.

export function mentionAtCaret(textarea) {
  const before = textarea.value.slice(0, textarea.selectionStart);
  const match = /(^|\s)@([^\s]*)$/.exec(before);
  if (!match) return null;
  return { start: before.length - match[2].length - 1, query: match[2] };
}

export class MentionMenu {
  constructor(textarea, menu, suggestions) {
    this.textarea = textarea;
    this.menu = menu;
    this.suggestions = suggestions; // () => Promise<string[]>
    this.items = [];
    this.selected = 0;
    this.mention = null;
    textarea.addEventListener('input', () => this.update());
    textarea.addEventListener('click', () => this.update());
    textarea.addEventListener('keydown', (e) => this.onKey(e), true);
    textarea.addEventListener('blur', () => setTimeout(() => this.close(), 150));
  }

  get open() {
    return !this.menu.hidden;
  }

  async update() {
    this.mention = mentionAtCaret(this.textarea);
    if (!this.mention) {
      this.close();
      return;
    }
    const query = this.mention.query.toLowerCase();
    const all = await this.suggestions();
    this.items = all.filter((s) => s.toLowerCase().includes(query)).slice(0, 12);
    if (this.items.length === 0) {
      this.close();
      return;
    }
    this.selected = Math.min(this.selected, this.items.length - 1);
    this.render();
  }

  render() {
    this.menu.replaceChildren(...this.items.map((item, i) => {
      const li = document.createElement('li');
      li.textContent = '@' + item;
      li.role = 'option';
      li.dataset.testid = 'mention-item';
      if (i === this.selected) li.classList.add('selected');
      li.addEventListener('mousedown', (e) => {
        e.preventDefault();
        this.choose(i);
      });
      return li;
    }));
    this.menu.hidden = false;
  }

  close() {
    this.menu.hidden = true;
  }

  choose(index) {
    if (!this.mention) return;
    const value = this.textarea.value;
    const caret = this.textarea.selectionStart;
    const inserted = '@' + this.items[index] + ' ';
    this.textarea.value = value.slice(0, this.mention.start) + inserted + value.slice(caret);
    const position = this.mention.start + inserted.length;
    this.textarea.setSelectionRange(position, position);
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
      this.close();
    }
  }
}
