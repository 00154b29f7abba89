// What is wrong with the settings' addresses, ports, URLs and paths, in Czech, checked as
// the clerk types and before "Uložit". The program refuses the same values when saving;
// these checks only say it early and next to the field.

const SPACE = /[\s\u0000-\u001f\u007f]/;
const HOST = /^(?:\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)$/;
const PORT_TEXT = 'Port musí být číslo od 1 do 65535.';

function portProblem(port) {
  return /^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535 ? '' : PORT_TEXT;
}

// "host:port"; with `portRequired` false the host alone will do. `emptyHost`: ":8085".
function hostPortProblem(text, { portRequired, emptyHost, example }) {
  if (SPACE.test(text)) return 'Adresa nesmí obsahovat mezery.';
  const colon = text.lastIndexOf(':');
  const hasPort = colon >= 0 && colon > text.lastIndexOf(']');
  if (!hasPort) {
    if (portRequired) return `Chybí port: zadejte adresu ve tvaru ${example}.`;
    return HOST.test(text) ? '' : `Zadejte adresu ve tvaru ${example}.`;
  }
  const host = text.slice(0, colon);
  if (!(host === '' ? emptyHost : HOST.test(host))) {
    return `Zadejte adresu ve tvaru ${example}.`;
  }
  return portProblem(text.slice(colon + 1));
}

function urlProblem(url) {
  if (SPACE.test(url)) return 'Adresa nesmí obsahovat mezery.';
  const match = /^https?:\/\/([^/?#]*)/i.exec(url);
  if (!match) return 'Adresa musí začínat http:// nebo https://.';
  if (match[1].includes('@')) return 'Adresa nesmí obsahovat jméno uživatele.';
  if (!match[1]) return 'V adrese chybí název serveru.';
  return hostPortProblem(match[1], { portRequired: false, example: 'https://server:port/cesta' });
}

function gatewayProblem(target) {
  if (SPACE.test(target)) return 'Adresa nesmí obsahovat mezery.';
  if (target.startsWith('unix:')) return '';
  const rest = target.startsWith('dns:///') ? target.slice(7) : target;
  if (rest.includes('/')) return 'Zadejte adresu ve tvaru server:port, bez http:// a bez cesty.';
  return hostPortProblem(rest, { portRequired: false, example: 'server:port' });
}

function pathProblem(path) {
  if (/[\u0000-\u001f\u007f]/.test(path)) return 'Cesta nesmí obsahovat řídicí znaky.';
  return path.startsWith('/') ? '' : 'Zadejte úplnou cestu začínající znakem /.';
}

// The checked keys with their labels (for the summary) and checks.
export const CHECKED_FIELDS = [
  {
    key: 'api_server_listen',
    label: 'Adresa a port',
    check: (v) => hostPortProblem(v, { portRequired: true, emptyHost: true, example: '127.0.0.1:8085' }),
  },
  { key: 'api_client_url', label: 'Adresa pro předávání dokumentů', check: urlProblem },
  { key: 'cz_server_url', label: 'Adresa služby eDoklady', check: gatewayProblem },
  { key: 'file_export_path', label: 'Cesta k výstupnímu souboru - data', check: pathProblem },
  { key: 'file_export_path_photo', label: 'Cesta k výstupnímu souboru - fotografie', check: pathProblem },
  { key: 'file_export_path_signature', label: 'Cesta k výstupnímu souboru - podpis', check: pathProblem },
];

// {key: Czech text} of every checked field that is filled in wrongly; empty fields pass.
export function settingsProblems(settings) {
  const problems = {};
  for (const { key, check } of CHECKED_FIELDS) {
    const value = String((settings && settings[key]) ?? '').trim();
    if (!value) continue;
    const problem = check(value);
    if (problem) problems[key] = problem;
  }
  return problems;
}

// The labels of the fields in `problems`, for the toast that stops the save.
export function problemLabels(problems) {
  return CHECKED_FIELDS.filter((f) => problems[f.key]).map((f) => f.label);
}
