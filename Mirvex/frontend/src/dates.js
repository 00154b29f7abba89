// Dates and times as the clerk reads them everywhere, whatever the machine's locale:
// "dd.mm.yyyy" and "dd.mm.yyyy HH:MM" in the web view's local time.
const two = (n) => String(n).padStart(2, '0');

export function formatDate(date) {
  return `${two(date.getDate())}.${two(date.getMonth() + 1)}.${date.getFullYear()}`;
}

export function formatDateTime(date) {
  return `${formatDate(date)} ${two(date.getHours())}:${two(date.getMinutes())}`;
}
