import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { unusedRulesPlugin } from './tools/unusedRules.js';
import { preloadApplicationPlugin } from './tools/preloadApplication.js';
import { frameStylesPlugin } from './tools/frameStyles.js';

// The pages run in Qt WebEngine 6.4, which is Chromium 102. File names carry no hash: the
// shell embeds the output as resources, and the bridge sits in its own chunk so that tests
// in the engine can import the very module instance the pages use. The style sheets leave
// out the rules that none of the built pages can match (tools/unusedRules.js); the page holds
// the transaction frame's share of them inline and loads the sheet without holding the first
// paint (tools/frameStyles.js); it preloads the application's chunk, which its entry runs
// after the first paint (tools/preloadApplication.js).
export default defineConfig({
  base: './',
  plugins: [vue(), unusedRulesPlugin(), frameStylesPlugin(), preloadApplicationPlugin()],
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: process.env.MIRVEX_FRONTEND_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      // The bridge is an entry of its own so that its chunk keeps its export names.
      input: { app: 'index.html', bridge: 'src/bridge.js' },
      preserveEntrySignatures: 'strict',
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'node',
    // Engine tests (engine/*.test.mjs) run under node's own runner against the real programs.
    include: ['src/**/*.test.{js,mjs}', 'tools/**/*.test.{js,mjs}'],
  },
});
