import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The stand-in shell as one classic script (dist-stand-in/stand-in.js), which the end-to-end pass and the
// benchmark run in the browser before the built page's own script.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: 'dist-stand-in',
    emptyOutDir: true,
    sourcemap: false,
    reportCompressedSize: false,
    lib: {
      entry: fileURLToPath(new URL('src/stand-in/install.ts', import.meta.url)),
      formats: ['iife'],
      name: 'zuvStandIn',
      fileName: () => 'stand-in.js',
    },
  },
});
