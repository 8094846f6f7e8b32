import { cloneElement, Fragment, type ReactElement, type ReactNode } from 'react';
import type { i18n, TFunction } from 'i18next';

type Values = Record<string, unknown>;

const fill = (text: string, values: Values) =>
  text.replace(/\{\{\s*([^{}\s]+)\s*\}\}/g, (_, name: string) => {
    const v = values[name];
    return v === undefined || v === null ? '' : String(v);
  });

type Node = { tag: string; children: Node[] } | string;

function parse(template: string): Node[] {
  const root: { tag: string; children: Node[] } = { tag: '', children: [] };
  const stack = [root];
  const re = /<(\/?)([A-Za-z][\w-]*)\s*(\/?)>/g;
  let last = 0;
  for (let m = re.exec(template); m; m = re.exec(template)) {
    if (m.index > last) stack.at(-1)!.children.push(template.slice(last, m.index));
    last = re.lastIndex;
    const [, closing, tag, selfClosing] = m;
    if (selfClosing) stack.at(-1)!.children.push({ tag: tag!, children: [] });
    else if (!closing) {
      const node = { tag: tag!, children: [] as Node[] };
      stack.at(-1)!.children.push(node);
      stack.push(node);
    } else if (stack.length > 1 && stack.at(-1)!.tag === tag) stack.pop();
    else stack.at(-1)!.children.push(m[0]);
  }
  if (last < template.length) stack.at(-1)!.children.push(template.slice(last));
  return root.children;
}

function render(nodes: Node[], values: Values, elements: Record<string, ReactElement>, path: string): ReactNode[] {
  return nodes.map((node, i) => {
    const key = `${path}${i}`;
    if (typeof node === 'string') return <Fragment key={key}>{fill(node, values)}</Fragment>;
    const children = render(node.children, values, elements, `${key}.`);
    const element = elements[node.tag];
    return element ? cloneElement(element, { key }, ...children) : <Fragment key={key}>{children}</Fragment>;
  });
}

/**
 * A catalogue text with elements in place of its tags. Tags are read from the catalogue's own text
 * only: values are inserted afterwards as text, so a value that looks like markup stays text.
 */
export function translateWithElements(
  t: TFunction | i18n['t'],
  key: string,
  values: Values,
  elements: Record<string, ReactElement>,
): ReactNode {
  const options: Record<string, unknown> = { skipInterpolation: true };
  if (typeof values.count === 'number') options.count = values.count;
  const template = String((t as (k: string, o: object) => string)(key, options));
  return <>{render(parse(template), values, elements, '')}</>;
}
