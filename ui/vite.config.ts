import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page is served by the program from its own scheme (brelm://app/), so every path is relative
// to the page and nothing is loaded from elsewhere. BRELM_UI_OUT puts the output in the build tree.
export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: process.env.BRELM_UI_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
