import { describe, expect, it } from 'vitest';
import { problemLabels, settingsProblems } from './validate.js';

describe('settings checks', () => {
  it.each([
    ['api_server_listen', '127.0.0.1:8085', ''],
    ['api_server_listen', ':8085', ''],
    ['api_server_listen', '[::1]:8085', ''],
    ['api_server_listen', '127.0.0.1:99999', 'Port musí být číslo od 1 do 65535.'],
    ['api_server_listen', '127.0.0.1:0', 'Port musí být číslo od 1 do 65535.'],
    ['api_server_listen', '127.0.0.1', 'Chybí port: zadejte adresu ve tvaru 127.0.0.1:8085.'],
    ['api_server_listen', '::1:8085', 'Zadejte adresu ve tvaru 127.0.0.1:8085.'],
    ['api_server_listen', '127.0.0.1:80 81', 'Adresa nesmí obsahovat mezery.'],
    ['api_client_url', 'https://recv.example:9290/api/v1/scannerdata', ''],
    ['api_client_url', 'HTTP://10.0.0.1/x', ''],
    ['api_client_url', 'htp:/bad url', 'Adresa nesmí obsahovat mezery.'],
    ['api_client_url', 'htp://host/x', 'Adresa musí začínat http:// nebo https://.'],
    ['api_client_url', 'https:///x', 'V adrese chybí název serveru.'],
    ['api_client_url', 'https://u:p@host/x', 'Adresa nesmí obsahovat jméno uživatele.'],
    ['api_client_url', 'https://host:70000/x', 'Port musí být číslo od 1 do 65535.'],
    ['cz_server_url', '127.0.0.1:50201', ''],
    ['cz_server_url', 'edoklady.branch', ''],
    ['cz_server_url', 'dns:///gw.example:50201', ''],
    ['cz_server_url', 'https://edoklady bad::url', 'Adresa nesmí obsahovat mezery.'],
    ['cz_server_url', 'https://gw:50201', 'Zadejte adresu ve tvaru server:port, bez http:// a bez cesty.'],
    ['cz_server_url', 'gw:65536', 'Port musí být číslo od 1 do 65535.'],
    ['file_export_path', '/var/lib/mirvex/Export/Mirvex.json', ''],
    ['file_export_path', 'Export/out.json', 'Zadejte úplnou cestu začínající znakem /.'],
    ['file_export_path_photo', '/tmp/a\tb.png', 'Cesta nesmí obsahovat řídicí znaky.'],
    ['file_export_path_signature', '/tmp/a b.png', ''],
  ])('%s = %j', (key, value, problem) => {
    expect(settingsProblems({ [key]: value })[key] ?? '').toBe(problem);
  });

  it('passes empty fields and names every refused field in form order', () => {
    expect(settingsProblems({ api_server_listen: '  ', cz_server_url: '' })).toEqual({});
    const problems = settingsProblems({ cz_server_url: 'a b', api_server_listen: 'x' });
    expect(problemLabels(problems)).toEqual(['Adresa a port', 'Adresa služby eDoklady']);
  });
});
