import { defineConfig } from 'vitest/config';

// The real app measured while it works, for `scripts/bench` only (not among the tests): the
// real-app tests' global setup gives it the private X server, the fake cloud and the interface.
export default defineConfig({
  test: {
    include: ['benchapp/**/*.test.ts'],
    globalSetup: ['realapp/globalSetup.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
