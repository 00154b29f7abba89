// Puts into the built index.html, inline, the share of the entry's style sheet that the
// transaction page's frame (the template "transaction-frame" of index.html) needs, and loads
// the sheet itself without holding the first paint: the frame paints as soon as the HTML is
// parsed, with the look it has once the whole sheet applies. The entry applies the sheet
// before the application mounts (main.js). A rule is the frame's when every class that its
// selector needs is on one of the frame's elements (classes inside :not(), :is() and the
// like and attribute selectors are not taken as needed, so such rules stay); rules without
// classes (the theme's variables, the base styles) and the font faces stay too, with their
// addresses made relative to the page.
import postcss from 'postcss';
import { keepSelectors, requiredPart } from './unusedRules.js';

const TEMPLATE = /<template id="transaction-frame">([\s\S]*?)<\/template>/;

// The classes on the elements of the frame's template in `html`.
export function frameClasses(html) {
  const template = TEMPLATE.exec(html);
  if (!template) throw new Error('index.html has no template "transaction-frame"');
  const classes = new Set();
  for (const [, list] of template[1].matchAll(/\sclass="([^"]*)"/g)) {
    for (const name of list.split(/\s+/)) if (name) classes.add(name);
  }
  return classes;
}

function selectorNeeded(selector, classes) {
  for (const [, name] of requiredPart(selector).matchAll(/\.((?:\\.|[\w-])+)/g)) {
    if (!classes.has(name.replace(/\\(.)/g, '$1'))) return false;
  }
  return true;
}

// The rules of `css` that the frame with `classes` needs, in their order, with relative
// addresses in them moved from the sheet's folder `sheetDir` ("assets") to the page's.
export function frameRules(css, classes, sheetDir) {
  const root = postcss.parse(css);
  root.walkAtRules((atRule) => {
    if (/keyframes$/i.test(atRule.name)) atRule.remove();
  });
  keepSelectors(root, (s) => selectorNeeded(s, classes));
  root.walkDecls((decl) => {
    decl.value = decl.value.replace(
      /url\((["']?)\.\/(?!\/)/g,
      (_match, quote) => `url(${quote}./${sheetDir}/`,
    );
  });
  return root.toString();
}

// The build's plugin: index.html gets the frame's rules inline before its stylesheet link,
// and the link is loaded for print only, which does not hold the paint, until the entry
// applies it (id "styles").
export function frameStylesPlugin() {
  return {
    name: 'mirvex-frame-styles',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        if (!bundle) return html;
        const link = /<link rel="stylesheet" crossorigin href="\.\/((?:[\w-]+\/)*)([\w.-]+\.css)">/;
        const found = link.exec(html);
        if (!found) throw new Error('index.html has no stylesheet link');
        const [tag, dir, file] = found;
        const sheet = bundle[dir + file];
        if (!sheet || sheet.type !== 'asset') throw new Error(`no style sheet ${dir}${file}`);
        const rules = frameRules(String(sheet.source), frameClasses(html), dir.replace(/\/$/, ''));
        const deferred = tag.replace('>', ' media="print" id="styles">');
        return html.replace(tag, `<style>${rules}</style>\n    ${deferred}`);
      },
    },
  };
}
