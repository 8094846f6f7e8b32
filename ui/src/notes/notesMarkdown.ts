/**
 * The markdown of the meeting notes: headings, bullet and numbered lists and a few inline marks,
 * one block per line. Everything else is literal text. The notes have no backslash escapes or
 * character references either: a backslash, an ampersand or a lone "*" reads back exactly as it was
 * written, so notes written as plain text before keep their wording when first edited here.
 */
import {
  $convertFromMarkdownString,
  $generateNodesFromMarkdownString,
  $convertToMarkdownString,
  BOLD_ITALIC_STAR,
  BOLD_ITALIC_UNDERSCORE,
  BOLD_STAR,
  BOLD_UNDERSCORE,
  HEADING,
  HIGHLIGHT,
  INLINE_CODE,
  ITALIC_STAR,
  ITALIC_UNDERSCORE,
  ORDERED_LIST,
  STRIKETHROUGH,
  UNORDERED_LIST,
  type ElementTransformer,
  type TextMatchTransformer,
  type Transformer,
} from '@lexical/markdown';
import { HeadingNode } from '@lexical/rich-text';
import { $isListItemNode, $isListNode, ListItemNode, ListNode } from '@lexical/list';
import { $getRoot, $isElementNode, $isParagraphNode, $isTextNode, createEditor, type LexicalNode } from 'lexical';

/** The nodes the notes are made of; nothing else can be created from a value or a paste. */
export const NOTES_NODES = [HeadingNode, ListNode, ListItemNode];

/** The last item of a list, inside its nested lists. */
export function $lastListItem(list: ListNode): ListItemNode | null {
  let item = list.getLastChild();
  for (;;) {
    if (!$isListItemNode(item)) return null;
    const only = item.getChildrenSize() === 1 ? item.getFirstChild() : null;
    if (!$isListNode(only)) return item;
    item = only.getLastChild();
  }
}

/** A nested numbered list counts up from its own first number, not from the list around it. */
export function $startNestedListAt(item: ListItemNode, start: number) {
  const list = item.getParent();
  if ($isListNode(list) && list.getListType() === 'number' && $isListItemNode(list.getParent()) && item.is(list.getFirstChild())) list.setStart(start);
}

// Reading an indented "1. " nests the item in a copy of the list above it, start included.
const NUMBERED_LIST: ElementTransformer = {
  ...ORDERED_LIST,
  replace: (parent, children, match, isImport) => {
    let above = parent.getPreviousSibling();
    while ($isParagraphNode(above) && above.isEmpty()) above = above.getPreviousSibling();
    const before = $isListNode(above) ? $lastListItem(above) : null;
    const result = ORDERED_LIST.replace(parent, children, match, isImport);
    const item = $isListNode(above) ? $lastListItem(above) : null;
    if (item && !item.is(before)) $startNestedListAt(item, Number(match[2]));
    return result;
  },
};

/** The marks that convert as they are typed, longer marks first so "**" is not read as two "*". */
export const NOTES_SHORTCUTS: Transformer[] = [
  HEADING,
  UNORDERED_LIST,
  NUMBERED_LIST,
  INLINE_CODE,
  BOLD_ITALIC_STAR,
  BOLD_ITALIC_UNDERSCORE,
  BOLD_STAR,
  BOLD_UNDERSCORE,
  HIGHLIGHT,
  ITALIC_STAR,
  ITALIC_UNDERSCORE,
  STRIKETHROUGH,
];

// The markdown writer escapes "*", "_", "`" and "~" in plain text, and "1. " at the start of a
// bullet item; its reader takes backslashes and "&#..;" as escapes. Neither belongs to the notes'
// markdown, so those characters travel through the writer and reader as noncharacters (never found
// in real text) and are put back afterwards.
const WRITE_HIDDEN: Record<string, string> = { '*': '\uFDD0', _: '\uFDD1', '`': '\uFDD2', '~': '\uFDD3', '.': '\uFDD4' };
const READ_HIDDEN: Record<string, string> = { '\\': '\uFDD5', '&': '\uFDD6' };
const restore = (table: Record<string, string>) => {
  const back = new Map(Object.entries(table).map(([plain, hidden]) => [hidden, plain]));
  const pattern = new RegExp(`[${[...back.keys()].join('')}]`, 'g');
  return (text: string) => text.replace(pattern, (c) => back.get(c)!);
};
const restoreWritten = restore(WRITE_HIDDEN);
const restoreRead = restore(READ_HIDDEN);

/** Writes plain (non-code) text with its marks but without escapes. */
const LITERAL_TEXT: TextMatchTransformer = {
  dependencies: [],
  regExp: /(?!)/,
  type: 'text-match',
  export: (node, _children, exportFormat) =>
    $isTextNode(node) && !node.hasFormat('code') ? exportFormat(node, node.getTextContent().replace(/[*_`~.]/g, (c) => WRITE_HIDDEN[c]!)) : null,
};

const WRITER: Transformer[] = [...NOTES_SHORTCUTS, LITERAL_TEXT];

function $restoreText(node: LexicalNode) {
  if ($isTextNode(node)) {
    const text = node.getTextContent();
    const plain = restoreRead(text);
    if (plain !== text) node.setTextContent(plain);
  } else if ($isElementNode(node)) node.getChildren().forEach($restoreText);
}

/** Replaces the whole content with the notes read from markdown (inside an editor update). */
export function $readNotesMarkdown(markdown: string) {
  $convertFromMarkdownString(markdown.replace(/[\\&]/g, (c) => READ_HIDDEN[c]!), NOTES_SHORTCUTS, undefined, true);
  $restoreText($getRoot());
}

/** Nodes read from markdown, for inserting where the caret is. */
export function $notesNodesFromMarkdown(markdown: string): LexicalNode[] {
  const nodes = $generateNodesFromMarkdownString(markdown.replace(/[\\&]/g, (c) => READ_HIDDEN[c]!), NOTES_SHORTCUTS, true);
  nodes.forEach($restoreText);
  return nodes;
}

/** The content written out as the notes' markdown (inside an editor read or update). */
export function $writeNotesMarkdown(): string {
  return restoreWritten($convertToMarkdownString(WRITER, undefined, true));
}

/** Markdown as the editor writes it out once read: "__b__" becomes "**b**", most texts stay as they are. */
export function rewriteNotesMarkdown(markdown: string): string {
  const editor = createEditor({ nodes: NOTES_NODES, onError: (error) => console.error('[notes-editor]', error) });
  editor.update(() => $readNotesMarkdown(markdown), { discrete: true });
  return editor.getEditorState().read($writeNotesMarkdown);
}
