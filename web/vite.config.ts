import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The application version lives in the repository's VERSION file, which CMake reads as well.
const version = readFileSync(fileURLToPath(new URL('../VERSION', import.meta.url)), 'utf8').trim();

// The dev server runs the page in a plain browser, where the stand-in shell takes the window's place. The
// built page never holds it.
const standInForDev: Plugin = {
  name: 'zuv-stand-in-for-dev',
  apply: 'serve',
  transformIndexHtml: () => [
    { tag: 'script', attrs: { type: 'module', src: '/src/stand-in/install.ts' }, injectTo: 'head-prepend' },
  ],
};

export default defineConfig({
  plugins: [preact(), standInForDev],
  define: { __ZUV_VERSION__: JSON.stringify(version) },
  base: '/',
  // The page imports the facts it shares with the program from the repository's contract/ folder.
  server: { fs: { allow: ['.', '../contract'] } },
  build: {
    // The shell embeds exactly index.html, one script, one stylesheet and mascot.png.
    sourcemap: false,
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['src/test-support/setup.ts'],
    // A safety net only, never a measure: a test that compiles the page's types with TypeScript takes
    // seconds on a loaded machine, and every wait of a test is on what it needs, not on the clock.
    testTimeout: 120_000,
  },
});
