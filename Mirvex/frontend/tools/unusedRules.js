// Drops, after the build, the style rules that can never match: the component library's
// theme and icon font bring rules for every component and icon they have, while the pages
// use a few. A class "p-…" or "pi-…" can only reach the document when the built scripts or
// the HTML hold it, or a leading part of it that ends at a hyphen ("p-button-" joined with a
// severity gives "p-button-secondary"). A selector that needs such a class which no built
// file holds is dropped; a rule without selectors, and an at-rule left empty, go with it.
// Classes inside :not(), :is() and other functional pseudo-classes and attribute selectors
// are never taken as needed. When a script builds class names from a bare "p-" or "pi-",
// nothing can be told apart and every rule stays.
import postcss from 'postcss';

const WORD = /(?<![\w-])pi?-[\w-]*/g;
const BARE_PREFIX = /["'`]pi?-["'`$]/;

// The words "p-…" and "pi-…" of the built files (trailing hyphens taken off), or null when a
// file builds class names from a bare prefix.
export function classWords(texts) {
  const words = new Set();
  for (const text of texts) {
    if (BARE_PREFIX.test(text)) return null;
    for (const [word] of text.matchAll(WORD)) words.add(word.replace(/-+$/, ''));
  }
  return words;
}

// `selector` without the arguments of functional pseudo-classes and without attribute
// selectors: what is left must all be present for it to match.
export function requiredPart(selector) {
  let out = '';
  let depth = 0;
  let quote = '';
  for (let i = 0; i < selector.length; i += 1) {
    const c = selector[i];
    if (quote) {
      if (c === '\\') i += 1;
      else if (c === quote) quote = '';
      continue;
    }
    if (depth > 0) {
      if (c === '"' || c === "'") quote = c;
      else if (c === '(' || c === '[') depth += 1;
      else if (c === ')' || c === ']') depth -= 1;
      continue;
    }
    if (c === '\\') {
      out += c + (selector[i + 1] ?? '');
      i += 1;
    } else if (c === '(' || c === '[') {
      depth = 1;
    } else {
      out += c;
    }
  }
  return out;
}

// True when `selector` needs a class of which no built file holds the name or a leading
// part of it.
export function selectorUnused(selector, words) {
  for (const [, name] of requiredPart(selector).matchAll(/\.(pi?-[\w-]+)/g)) {
    const parts = name.split('-');
    let known = false;
    for (let n = 2; n <= parts.length && !known; n += 1) {
      known = words.has(parts.slice(0, n).join('-'));
    }
    if (!known) return true;
  }
  return false;
}

// Keeps in the parsed sheet `root` the selectors for which `keep` is true (the steps of
// keyframes stay); a rule left without selectors goes, and so does an at-rule left empty.
export function keepSelectors(root, keep) {
  root.walkRules((rule) => {
    if (rule.parent?.type === 'atrule' && /keyframes$/i.test(rule.parent.name)) return;
    const kept = rule.selectors.filter(keep);
    if (kept.length === 0) rule.remove();
    else if (kept.length < rule.selectors.length) rule.selectors = kept;
  });
  // Inner at-rules first, so that one emptied by the removal of its last child goes too.
  const atRules = [];
  root.walkAtRules((atRule) => atRules.push(atRule));
  for (const atRule of atRules.reverse()) {
    if (atRule.nodes && atRule.nodes.length === 0) atRule.remove();
  }
}

// `css` without the rules that cannot match given `words` (from classWords).
export function dropUnusedRules(css, words) {
  if (words === null) return css;
  const root = postcss.parse(css);
  keepSelectors(root, (s) => !selectorUnused(s, words));
  return root.toString();
}

// The build's plugin: every style sheet of the output without the rules that no page can
// match, judged against all the output's scripts and HTML.
export function unusedRulesPlugin() {
  return {
    name: 'mirvex-unused-rules',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const files = Object.values(bundle);
      const words = classWords(
        files.map((f) =>
          f.type === 'chunk' ? f.code : f.fileName.endsWith('.html') ? String(f.source) : '',
        ),
      );
      for (const f of files) {
        if (f.type === 'asset' && f.fileName.endsWith('.css')) {
          f.source = dropUnusedRules(String(f.source), words);
        }
      }
    },
  };
}
