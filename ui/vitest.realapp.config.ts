import { defineConfig } from 'vitest/config';

// The real app driven by WebKitWebDriver: one app at a time; one fake cloud for the run, and the
// interface built against it, from the global setup.
export default defineConfig({
  test: {
    include: ['realapp/**/*.test.ts'],
    globalSetup: ['realapp/globalSetup.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
