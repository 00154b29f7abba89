// Adds to the built index.html a module preload of the application's chunk (and the chunks it
// imports that the page does not load already), which the entry imports only once the transaction window has painted its frame:
// the engine fetches and compiles it while the page is parsed and painted, so the import then
// only runs it.
export function preloadApplicationPlugin(entry = 'src/application.js') {
  return {
    name: 'mirvex-preload-application',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        if (!bundle) return html;
        const chunks = Object.values(bundle).filter((c) => c.type === 'chunk');
        const start = chunks.find((c) => Object.keys(c.modules).some((id) => id.endsWith(entry)));
        if (!start) throw new Error(`no chunk for ${entry}`);
        const files = [];
        const visit = (file) => {
          // What the page's own tags load already (the entry and the chunks it imports).
          if (files.includes(file) || html.includes(`/${file}"`)) return;
          files.push(file);
          for (const imported of bundle[file].imports) visit(imported);
        };
        visit(start.fileName);
        return files.map((file) => ({
          tag: 'link',
          attrs: { rel: 'modulepreload', crossorigin: true, href: `./${file}` },
          injectTo: 'head',
        }));
      },
    },
  };
}
