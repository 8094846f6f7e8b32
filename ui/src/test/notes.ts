import { act } from '@testing-library/react';
import { $getRoot, $getSelection, $isRangeSelection, type LexicalEditor } from 'lexical';

/** The rich-text editor behind a notes editor's content element. */
export function notesEditorOf(content: HTMLElement): LexicalEditor {
  return (content as unknown as { __lexicalEditor: LexicalEditor }).__lexicalEditor;
}

/** Types at the caret one character at a time, as the browser's input does (at the end unless `here`). */
export function typeInNotes(content: HTMLElement, text: string, { here = false } = {}) {
  const editor = notesEditorOf(content);
  if (!here) act(() => editor.update(() => void $getRoot().selectEnd(), { discrete: true }));
  for (const ch of text) {
    act(() =>
      editor.update(
        () => {
          const selection = $getSelection();
          if ($isRangeSelection(selection)) selection.insertText(ch);
        },
        { discrete: true },
      ),
    );
  }
}
