import { defineConfig } from 'vitest/config';

// Browser flows: Chromium (Debian's) driven by playwright-core against the built dist.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // Each file starts its own server and browser; a few at once keep the machine responsive.
    maxWorkers: 4,
    minWorkers: 1,
  },
});
