import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Relative asset paths: the core serves the built files from its own scheme, not from a web root.
export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
  },
});
