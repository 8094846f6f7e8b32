import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { themeStyleSheet } from './src/app/mantineTheme';

const THEME_SHEET = 'virtual:fenlo-theme.css';

// The component library's theme variables as a static style sheet, made from the theme at build
// time: the page policy admits style sheets of the app's own origin, not style elements that a
// script writes.
function themeSheet(): Plugin {
  return {
    name: 'fenlo-theme-sheet',
    resolveId: (id) => (id === THEME_SHEET ? id : undefined),
    load: (id) => (id === THEME_SHEET ? themeStyleSheet() : undefined),
  };
}

const page = (file: string) => fileURLToPath(new URL(file, import.meta.url));

// Relative asset paths: the core serves the built files from its own scheme, not from a web root.
// Two pages: the main window's, and the overlay windows' without the main window's views.
export default defineConfig({
  plugins: [react(), themeSheet()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    rollupOptions: { input: { index: page('index.html'), overlay: page('overlay.html') } },
    // Fonts stay files of their own (the policy takes fonts from the app's origin only, not data:
    // addresses), loaded when a text first needs them.
    assetsInlineLimit: (file) => (/\.(woff2?|ttf)$/.test(file) ? false : undefined),
  },
});
