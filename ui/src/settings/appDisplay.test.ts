import { describe, expect, it } from 'vitest';
import { appDisplay } from './appDisplay';

describe('application display', () => {
  it.each([
    ['Google Chrome', 'public', 'Chrome'],
    ['SLACK', 'forum', 'Slack'],
    ['Visual Studio Code', 'code', 'VS Code'],
    ['Figma', 'apps', 'Figma'],
    ['', 'description', 'App'],
    // Names that are properties of every object are unknown applications, not table rows.
    ['constructor', 'apps', 'constructor'],
  ])('%j shows as %s %s', (name, icon, shown) => {
    expect(appDisplay(name)).toEqual({ icon, name: shown });
  });
});
