import { defineConfig } from 'vitest/config';

// The real app driven by WebKitWebDriver: one app at a time, each test starting its own.
export default defineConfig({
  test: {
    include: ['realapp/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
