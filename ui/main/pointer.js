// ---- Page-wide pointer handlers ----
import { closeCtxMenu, openCtxMenu } from './collector.js';
import { $, call } from './page.js';
import { resultsEl } from './results.js';

document.addEventListener('contextmenu', (e) => {
  const t = e.target;
  if (t instanceof HTMLTextAreaElement) return;
  if (t instanceof HTMLInputElement && /^(text|search|number|)$/.test(t.type)) return;
  e.preventDefault();
});
export function showMenu(e) {
  const item = e.target.closest('[data-path]');
  if (!item) return;
  e.preventDefault();
  openCtxMenu(e.clientX, e.clientY, item.dataset.path, item.classList.contains('dir'), parseInt(item.dataset.size || '0', 10) || 0);
}
resultsEl.addEventListener('contextmenu', showMenu);
resultsEl.addEventListener('dblclick', (e) => {
  const item = e.target.closest('[data-path]');
  if (item) call('open_path', { path: item.dataset.path }).catch(() => {});
});
document.addEventListener('click', (e) => {
  const menu = $('ctxmenu');
  if (menu && !menu.contains(e.target)) closeCtxMenu();
});
window.addEventListener('blur', () => closeCtxMenu());
