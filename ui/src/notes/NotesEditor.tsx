/**
 * The notes editor of meetings and notes: rich text whose value is markdown limited to headings,
 * lists and a few inline marks (see `notesMarkdown`). Typed marks convert at once; anything else,
 * HTML included, is plain text and is never interpreted. The editor's own reports never come back
 * as a reset, so typing keeps the caret where it is.
 */
import { useEffect, useRef } from 'react';
import { LexicalComposer, type InitialConfigType } from '@lexical/react/LexicalComposer';
import { useLexicalComposerContext } from '@lexical/react/LexicalComposerContext';
import { RichTextPlugin } from '@lexical/react/LexicalRichTextPlugin';
import { ContentEditable } from '@lexical/react/LexicalContentEditable';
import { HistoryPlugin } from '@lexical/react/LexicalHistoryPlugin';
import { ListPlugin } from '@lexical/react/LexicalListPlugin';
import { MarkdownShortcutPlugin } from '@lexical/react/LexicalMarkdownShortcutPlugin';
import { LexicalErrorBoundary } from '@lexical/react/LexicalErrorBoundary';
import { $isListItemNode, $isListNode } from '@lexical/list';
import { $findMatchingParent, mergeRegister } from '@lexical/utils';
import {
  $createParagraphNode,
  $createTextNode,
  $getRoot,
  $getSelection,
  $isElementNode,
  $isRangeSelection,
  CLEAR_HISTORY_COMMAND,
  COMMAND_PRIORITY_HIGH,
  COMMAND_PRIORITY_NORMAL,
  CONTROLLED_TEXT_INSERTION_COMMAND,
  DRAGEND_COMMAND,
  DRAGSTART_COMMAND,
  DROP_COMMAND,
  INDENT_CONTENT_COMMAND,
  KEY_TAB_COMMAND,
  OUTDENT_CONTENT_COMMAND,
  PASTE_COMMAND,
  type LexicalEditor,
} from 'lexical';
import { InNoteDictationButton, appendDictated } from './InNoteDictationButton';
import { $lastListItem, $notesNodesFromMarkdown, $readNotesMarkdown, $startNestedListAt, $writeNotesMarkdown, NOTES_NODES, NOTES_SHORTCUTS, rewriteNotesMarkdown } from './notesMarkdown';
import './notesEditor.css';

export const NOTES_NAMESPACE = 'fenlo-notes';

/** Updates that put the page's value in; they are not reported back. */
const REPLACE_TAG = 'fenlo-notes-replace';

/** The content element carries the markdown last written, for whoever reads the notes from the page. */
export type NotesContentElement = HTMLElement & { markdown?: string };

export interface NotesEditorProps {
  value: string;
  onChange: (markdown: string) => void;
  editable?: boolean;
  placeholder?: string;
  ariaLabel: string;
  className?: string;
  /** Dictation into these notes through the page's own speech connection. */
  dictation?: boolean;
}

const THEME: InitialConfigType['theme'] = {
  paragraph: 'notes-paragraph',
  heading: { h1: 'notes-h1', h2: 'notes-h2', h3: 'notes-h3', h4: 'notes-h4', h5: 'notes-h5', h6: 'notes-h6' },
  list: { ul: 'notes-ul', ol: 'notes-ol', listitem: 'notes-li', nested: { listitem: 'notes-li-nested' } },
  text: { bold: 'notes-bold', italic: 'notes-italic', strikethrough: 'notes-strike', code: 'notes-code', highlight: 'notes-highlight' },
};

/** Appends dictated text to the end of the content, in the last line (or list item). */
function $appendText(dictated: string) {
  const current = $writeNotesMarkdown();
  const added = appendDictated(current, dictated).slice(current.length);
  const root = $getRoot();
  const last = root.getLastChild();
  const block = $isListNode(last) ? $lastListItem(last) : last;
  if ($isElementNode(block)) block.append($createTextNode(added));
  else root.append($createParagraphNode().append($createTextNode(added)));
}

/** Tab and Shift+Tab move list items in and out; elsewhere Tab keeps moving the focus. */
function registerListIndent(editor: LexicalEditor) {
  return editor.registerCommand(
    KEY_TAB_COMMAND,
    (event) => {
      const selection = $getSelection();
      if (!$isRangeSelection(selection)) return false;
      const items = selection.getNodes().map((n) => $findMatchingParent(n, $isListItemNode)).filter((n) => n !== null);
      if (items.length === 0) return false;
      event.preventDefault();
      editor.dispatchCommand(event.shiftKey ? OUTDENT_CONTENT_COMMAND : INDENT_CONTENT_COMMAND, undefined);
      if (!event.shiftKey) for (const item of items) if (item.isAttached()) $startNestedListAt(item, 1);
      return true;
    },
    COMMAND_PRIORITY_NORMAL,
  );
}

/** Text from outside goes in as its plain text, read as the notes' markdown: no markup it came with. */
function $insertPlainText(text: string) {
  const selection = $getSelection();
  if (!$isRangeSelection(selection)) return;
  if (!text.includes('\n')) selection.insertText(text);
  else selection.insertNodes($notesNodesFromMarkdown(text));
}

/**
 * A paste or a drop brings plain text only. A drag that began in these notes moves their own text
 * and stays the editor's; any other drop is left to the browser, whose insertion of the dragged data
 * comes back here as plain text. The editor's own drop handling is kept from those: it would read
 * the other page's HTML, or its data claiming to come from an editor like this one.
 */
function registerPlainInsertion(editor: LexicalEditor) {
  let draggingHere = false;
  return mergeRegister(
    editor.registerCommand(
      PASTE_COMMAND,
      (event) => {
        const text = event instanceof ClipboardEvent ? event.clipboardData?.getData('text/plain') : undefined;
        if (text === undefined) return false;
        event.preventDefault();
        $insertPlainText(text);
        return true;
      },
      COMMAND_PRIORITY_HIGH,
    ),
    editor.registerCommand(
      DRAGSTART_COMMAND,
      () => {
        draggingHere = true;
        return false;
      },
      COMMAND_PRIORITY_HIGH,
    ),
    editor.registerCommand(
      DRAGEND_COMMAND,
      () => {
        draggingHere = false;
        return false;
      },
      COMMAND_PRIORITY_HIGH,
    ),
    // Dropped files (an image) still go to the editor, which inserts nothing for them.
    editor.registerCommand(DROP_COMMAND, (event) => !draggingHere && !event.dataTransfer?.types.includes('Files'), COMMAND_PRIORITY_HIGH),
    editor.registerCommand(
      CONTROLLED_TEXT_INSERTION_COMMAND,
      (input) => {
        if (typeof input === 'string' || !input.dataTransfer) return false;
        $insertPlainText(input.dataTransfer.getData('text/plain'));
        return true;
      },
      COMMAND_PRIORITY_HIGH,
    ),
  );
}

function NotesBridge({
  value,
  onChange,
  editable,
  onDictated,
}: {
  value: string;
  onChange: (markdown: string) => void;
  editable: boolean;
  onDictated: { current: (text: string) => void };
}) {
  const [editor] = useLexicalComposerContext();
  const previousValue = useRef(value);
  const lastReported = useRef(value);
  /** The last value taken from the page, and how the editor writes it out (worked out when needed). */
  const taken = useRef<{ value: string; written?: string }>({ value });
  const report = useRef(onChange);
  report.current = onChange;

  useEffect(() => {
    const publish = (markdown: string) => {
      const root = editor.getRootElement() as NotesContentElement | null;
      if (root) root.markdown = markdown;
    };
    publish(lastReported.current);
    onDictated.current = (text) => editor.update(() => $appendText(text));
    return mergeRegister(
      editor.registerRootListener((root) => {
        if (root) (root as NotesContentElement).markdown = lastReported.current;
      }),
      // Only changes of the content are written out; a moved caret or selection is not a change.
      editor.registerUpdateListener(({ editorState, dirtyElements, dirtyLeaves, tags }) => {
        if (tags.has(REPLACE_TAG) || (dirtyElements.size === 0 && dirtyLeaves.size === 0)) return;
        const markdown = editorState.read($writeNotesMarkdown);
        if (markdown === lastReported.current) return;
        // The page's value written out the editor's way ("__" as "**") is still that value: reading it
        // in, or typing back to it, is no change.
        if (lastReported.current === taken.current.value && markdown === (taken.current.written ??= rewriteNotesMarkdown(taken.current.value))) return;
        lastReported.current = markdown;
        publish(markdown);
        report.current(markdown);
      }),
      registerListIndent(editor),
      registerPlainInsertion(editor),
    );
  }, [editor, onDictated]);

  // Only a value from outside (another window, a reload, a rewrite) replaces the content.
  useEffect(() => {
    if (value !== previousValue.current && value !== lastReported.current) {
      lastReported.current = value;
      taken.current = { value };
      editor.update(
        () => {
          const focused = $getSelection() !== null;
          $readNotesMarkdown(value);
          // A caret in the notes goes to the end of the new text (where dictation adds to it), not the start.
          if (focused) $getRoot().selectEnd();
        },
        { tag: REPLACE_TAG, discrete: true },
      );
      // Undo stays within what was typed here: it never brings back text the outside value replaced.
      editor.dispatchCommand(CLEAR_HISTORY_COMMAND, undefined);
      const root = editor.getRootElement() as NotesContentElement | null;
      if (root) root.markdown = value;
    }
    previousValue.current = value;
  }, [editor, value]);

  useEffect(() => editor.setEditable(editable), [editor, editable]);
  return null;
}

export function NotesEditor({ value, onChange, editable = true, placeholder, ariaLabel, className, dictation = false }: NotesEditorProps) {
  const initial = useRef<InitialConfigType>({
    namespace: NOTES_NAMESPACE,
    nodes: NOTES_NODES,
    theme: THEME,
    editable,
    editorState: () => $readNotesMarkdown(value),
    onError: (error) => console.error('[notes-editor]', error),
  });
  const dictated = useRef<(text: string) => void>(() => {});
  const shown = placeholder ? <div className="notes-editor-placeholder">{placeholder}</div> : null;
  return (
    <div className={`notes-editor${className ? ` ${className}` : ''}`} data-namespace={NOTES_NAMESPACE}>
      <LexicalComposer initialConfig={initial.current}>
        <RichTextPlugin
          contentEditable={
            shown ? (
              <ContentEditable {...contentProps(ariaLabel)} aria-placeholder={placeholder!} placeholder={shown} />
            ) : (
              <ContentEditable {...contentProps(ariaLabel)} />
            )
          }
          ErrorBoundary={LexicalErrorBoundary}
        />
        <HistoryPlugin />
        <ListPlugin />
        <MarkdownShortcutPlugin transformers={NOTES_SHORTCUTS} />
        <NotesBridge value={value} onChange={onChange} editable={editable} onDictated={dictated} />
      </LexicalComposer>
      {dictation && editable && <InNoteDictationButton onFinal={(text) => dictated.current(text)} />}
    </div>
  );
}

function contentProps(ariaLabel: string) {
  return {
    className: 'notes-editor-input',
    'aria-label': ariaLabel,
    'aria-multiline': true,
    spellCheck: false,
    autoCorrect: 'off',
    autoCapitalize: 'off',
  } as const;
}
