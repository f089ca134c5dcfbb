/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The document is served from the shell's own scheme under a strict content security
// policy: relative asset URLs, no inline scripts, nothing fetched from another origin.
export default defineConfig({
  base: './',
  // The preset's refresh runtime is for the dev server only; tests compile JSX with esbuild.
  plugins: process.env.VITEST ? [] : [preact()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
