import { formatDate } from '../../dates.js';

// The end of validity of a gateway certificate as the settings show it: "dd.mm.yyyy" in
// local time, from seconds since the epoch; '' when the gateway did not say (0, missing).
export function certificateEndText(notAfterSeconds) {
  const seconds = Number(notAfterSeconds);
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return '';
  return formatDate(d);
}
