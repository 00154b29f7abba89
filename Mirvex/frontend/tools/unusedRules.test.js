import { describe, expect, it } from 'vitest';
import { classWords, dropUnusedRules, selectorUnused } from './unusedRules.js';

// Words as a built page holds them: a static class list, a class joined with a severity,
// an icon, and a minified expression that merely looks like a class.
const built = [
  `const c={root:"p-button p-component",sev:"p-button-".concat(s)};h("i",{class:"pi pi-times"});`,
  `x=p-1;`,
];

describe('classWords', () => {
  it('takes every p-/pi- word without its trailing hyphens', () => {
    const words = classWords(built);
    for (const w of ['p-button', 'p-component', 'pi-times', 'p-1']) expect(words.has(w)).toBe(true);
    expect(words.has('p-button-')).toBe(false);
  });

  it.each([[`"p-".concat(x)`], [`'pi-'+name`], ['`p-${kind}`']])(
    'gives up on class names built from a bare prefix: %s',
    (code) => {
      expect(classWords([...built, code])).toBeNull();
    },
  );
});

describe('selectorUnused', () => {
  const words = classWords(built);
  it.each([
    ['.p-button', false],
    ['.p-button.p-button-secondary:enabled:hover', false], // "p-button-" joined with the severity
    ['.p-datepicker .p-datepicker-header', true],
    ['.p-button .p-splitbutton-menubutton', true], // one class no page can set is enough
    ['.p-inputtext:not(.p-unknown)', true], // p-inputtext itself is not held
    ['.p-button:not(.p-unknown)', false], // classes inside :not() are not needed
    ['.p-button:is(.p-unknown, .p-other)', false],
    ['.p-button[class*="p-unknown"]', false],
    ['.pi-times:before', false],
    ['.pi-calendar:before', true],
    ['.p-4', true],
    ['.p-1', false],
    ['.m-4 > a', false], // not the library's
    ['.md\\:p-4', false], // an escaped colon: a utility, never judged
  ])('%s: unused %s', (selector, unused) => {
    expect(selectorUnused(selector, words)).toBe(unused);
  });
});

describe('dropUnusedRules', () => {
  const words = classWords(built);

  it('keeps the used selectors of a list and drops rules and at-rules left empty', () => {
    const css =
      '.p-button,.p-calendar{color:red}' +
      '.p-tree{margin:0}' +
      '@media screen{.p-tree{margin:1px}}' +
      '@media screen{@supports (display:grid){.p-tree{margin:2px}}}' +
      '@media print{.p-button{margin:3px}}' +
      '@keyframes p-fade{0%{opacity:0}to{opacity:1}}' +
      '@font-face{font-family:x;src:url(x.woff2)}' +
      'body{margin:0}';
    const out = dropUnusedRules(css, words);
    expect(out).toContain('.p-button{color:red}');
    expect(out).not.toMatch(/p-calendar|p-tree|screen|@supports/);
    expect(out).toContain('@media print{.p-button{margin:3px}}');
    expect(out).toContain('@keyframes p-fade{0%{opacity:0}to{opacity:1}}');
    expect(out).toContain('@font-face{font-family:x;src:url(x.woff2)}');
    expect(out).toContain('body{margin:0}');
  });

  it('leaves the sheet as it is when the words cannot be told', () => {
    const css = '.p-tree{margin:0}';
    expect(dropUnusedRules(css, null)).toBe(css);
  });
});
