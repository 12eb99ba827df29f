// Small helpers every part of the page uses: finding and making elements, the toast, and the
// sidebar that slides over the page on a narrow screen.

export const $ = (id) => document.getElementById(id);

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function button(text, { testid, label, className, onClick } = {}) {
  const node = element('button', className, text);
  node.type = 'button';
  if (testid) node.dataset.testid = testid;
  if (label) {
    node.setAttribute('aria-label', label);
    node.title = label;
  }
  if (onClick) node.addEventListener('click', onClick);
  return node;
}

export function baseName(path) {
  return path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || path;
}

export function toast(text) {
  const box = $('toast');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { box.hidden = true; }, 4000);
}

export function setSidebar(open) {
  document.body.classList.toggle('sidebar-open', open);
  $('backdrop').hidden = !open;
  $('toggle-sidebar').setAttribute('aria-expanded', String(open));
  if (open) $('close-sidebar').focus();
}

export function sidebarIsOverlay() {
  return getComputedStyle($('toggle-sidebar')).display !== 'none';
}
