/**
 * The folders of the interface stand on floors: `bridge/` talks to the core and imports nothing
 * else, `common/` holds small pieces every screen uses and stands only on `bridge/`, and no file
 * reaches itself through its imports. Type-only imports count too: a circle of types still ties
 * the files' meanings together. Tests may import what they need.
 */
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

/** What each floor may import besides itself. */
const FLOORS: Record<string, string[]> = {
  bridge: [],
  common: ['bridge'],
};

type Sources = Map<string, string>;
type Graph = Map<string, string[]>;

function readTree(root: string): Sources {
  const sources: Sources = new Map();
  for (const entry of readdirSync(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.tsx?$/.test(entry.name)) continue;
    const file = path.join(entry.parentPath, entry.name);
    sources.set(path.relative(root, file).split(path.sep).join('/'), readFileSync(file, 'utf8'));
  }
  return sources;
}

function specifiers(file: string, text: string): string[] {
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      found.push(node.moduleSpecifier.text);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const [first] = node.arguments;
      if (first && ts.isStringLiteral(first)) found.push(first.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(ts.createSourceFile(file, text, ts.ScriptTarget.Latest, false));
  return found;
}

/** Relative imports resolved to the files they name; packages, styles and assets are left out. */
function importGraph(sources: Sources): Graph {
  const graph: Graph = new Map();
  for (const [file, text] of sources) {
    const targets = new Set<string>();
    for (const name of specifiers(file, text)) {
      if (!name.startsWith('.')) continue;
      const base = path.posix.join(path.posix.dirname(file), name.replace(/\?.*$/, ''));
      const target = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((c) => sources.has(c));
      if (target) targets.add(target);
    }
    graph.set(file, [...targets]);
  }
  return graph;
}

/** Every group of files that reach one another, each listed sorted. */
function circles(graph: Graph): string[][] {
  let counter = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const connect = (file: string) => {
    index.set(file, counter);
    low.set(file, counter);
    counter++;
    stack.push(file);
    onStack.add(file);
    for (const next of graph.get(file) ?? []) {
      if (!index.has(next)) {
        connect(next);
        low.set(file, Math.min(low.get(file)!, low.get(next)!));
      } else if (onStack.has(next)) {
        low.set(file, Math.min(low.get(file)!, index.get(next)!));
      }
    }
    if (low.get(file) !== index.get(file)) return;
    const group: string[] = [];
    let member: string;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      group.push(member);
    } while (member !== file);
    if (group.length > 1 || graph.get(file)!.includes(file)) found.push(group.sort());
  };
  for (const file of graph.keys()) if (!index.has(file)) connect(file);
  return found;
}

const folderOf = (file: string) => (file.includes('/') ? file.slice(0, file.indexOf('/')) : '');

/** "<file> -> <import>" for every import of a floor's file from above its floor. */
function upwardImports(graph: Graph): string[] {
  const found: string[] = [];
  for (const [file, targets] of graph) {
    const allowed = FLOORS[folderOf(file)];
    if (!allowed || /\.test\.tsx?$/.test(file)) continue;
    for (const target of targets) {
      const folder = folderOf(target);
      if (folder !== folderOf(file) && !allowed.includes(folder)) found.push(`${file} -> ${target}`);
    }
  }
  return found.sort();
}

describe('the import graph', () => {
  const graph = importGraph(readTree(path.dirname(new URL(import.meta.url).pathname)));

  it('has no circle and no floor importing from above it', () => {
    expect(graph.size).toBeGreaterThan(100);
    expect(circles(graph)).toEqual([]);
    expect(upwardImports(graph)).toEqual([]);
  });

  it('finds circles through type-only, re-exported and lazy imports, and upward imports from a floor', () => {
    const fixture = importGraph(new Map([
      ['bridge/core.ts', "import type { Commands } from './commands';"],
      ['bridge/commands.ts', "export type { Head } from './http';"],
      ['bridge/http.ts', "import type { CoreBridge } from './core';"],
      ['app/services.tsx', "import { meeting } from '../meeting/services';"],
      ['meeting/services.ts', "const load = () => import('../app/services');"],
      ['common/notifier.tsx', "import { useServices } from '../app/services';\nimport { Icon } from './Icon';"],
      ['common/Icon.tsx', "import worklet from '../bridge/core?worker&url';\nimport './icon.css';"],
      ['common/links.test.ts', "import { fixtures } from '../test/fixtures';"],
      ['test/fixtures.ts', "import { services } from '../app/services';"],
    ]));
    expect(circles(fixture).sort()).toEqual([
      ['app/services.tsx', 'meeting/services.ts'],
      ['bridge/commands.ts', 'bridge/core.ts', 'bridge/http.ts'],
    ]);
    expect(upwardImports(fixture)).toEqual(['common/notifier.tsx -> app/services.tsx']);
  });
});
