// Puts a text on the system clipboard. The asynchronous clipboard API needs a focused,
// secure page; where it refuses, a selected hidden text area is copied instead.
export async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the selection copy
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  const focused = document.activeElement;
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (focused && typeof focused.focus === 'function') focused.focus();
  if (!copied) throw new Error('clipboard is not available');
}
