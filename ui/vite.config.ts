import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window shell embeds every file, so the build must not inline or split differently
    // from the asset table the shell expects; scripts/check-build.mjs enforces the shape.
    assetsInlineLimit: 0,
    target: 'es2022',
  },
})
