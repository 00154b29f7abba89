import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import { frameClasses, frameRules } from './frameStyles.js';

const html = `<body><div class="other-page"></div>
<template id="transaction-frame">
  <div class="transaction-page frame">
    <button class="p-button p-button-secondary"><span class="pi pi-times"></span></button>
  </div>
</template></body>`;

describe('frameClasses', () => {
  it('takes the classes inside the template only', () => {
    expect([...frameClasses(html)].sort()).toEqual(
      ['frame', 'p-button', 'p-button-secondary', 'pi', 'pi-times', 'transaction-page'].sort(),
    );
  });

  it('finds the classes of the shipped frame', () => {
    const classes = frameClasses(fs.readFileSync(new URL('../index.html', import.meta.url), 'utf8'));
    for (const c of ['transaction-page', 'p-button', 'p-dropdown', 'p-skeleton', 'pi-id-card']) {
      expect(classes.has(c)).toBe(true);
    }
  });

  it('refuses a page without the frame', () => {
    expect(() => frameClasses('<body></body>')).toThrow(/transaction-frame/);
  });
});

describe('frameRules', () => {
  const classes = frameClasses(html);
  const kept = (css) => frameRules(css, classes, 'assets').replace(/\s+/g, ' ').trim();

  it.each([
    ['.p-button{color:red}', '.p-button{color:red}'],
    ['.p-button.p-button-secondary:not(:disabled):hover{color:red}', 'same'],
    ['.p-button:where(:not(.p-button-text,.p-button-danger)){color:red}', 'same'],
    ['.p-button.p-button-danger{color:red}', ''], // a class the frame does not have
    ['.p-toast .p-button{color:red}', ''], // nor an ancestor of it
    ['.p-datatable,.p-button{color:red}', '.p-button{color:red}'], // the frame's selectors only
    [':root{--x:1}', 'same'],
    ['*,:before,:after{box-sizing:border-box}', 'same'],
    ['html,body{margin:0}', 'same'],
    ['.p-button[data-x]{color:red}', 'same'], // attribute selectors are not needed
    ['@media (max-width:10px){.p-dialog{color:red}}', ''], // an emptied at-rule goes
    ['@layer primevue{.p-button{color:red}.p-dialog{color:red}}', '@layer primevue{.p-button{color:red}}'],
    ['@keyframes spin{0%{opacity:0}to{opacity:1}}', ''],
    ['.pi-times:before{content:"x"}', 'same'],
    ['.pi-check:before{content:"y"}', ''],
  ])('%s', (css, expected) => {
    expect(kept(css)).toBe(expected === 'same' ? css : expected);
  });

  it('moves the font addresses from the sheet to the page', () => {
    const css =
      '@font-face{font-family:x;src:url(./a.woff2?v=1) format("woff2"),url("./b.ttf"),url(data:font/woff2;base64,AA),url(/c.woff)}';
    expect(kept(css)).toBe(
      '@font-face{font-family:x;src:url(./assets/a.woff2?v=1) format("woff2"),url("./assets/b.ttf"),url(data:font/woff2;base64,AA),url(/c.woff)}',
    );
  });
});
