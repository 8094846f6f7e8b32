import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { $createRangeSelection, $getRoot, $getSelection, $isRangeSelection, $isTextNode, $setSelection, KEY_TAB_COMMAND, type LexicalEditor } from 'lexical';
import { renderPart } from '../test/renderPart';
import { notesEditorOf, typeInNotes } from '../test/notes';
import { rewriteNotesMarkdown } from './notesMarkdown';
import { NotesEditor, type NotesContentElement } from './NotesEditor';

const HOSTILE = '# Notes\n<img src=x onerror="window.__pwned=1">';

describe('notes markdown', () => {
  it.each([
    HOSTILE,
    '# One\n## Two\n###### Six\nplain line',
    '\n\nblank lines kept\n\n',
    '- a\n- b\n    - nested by four\n        - and again\n- c',
    '* star\n* bullets',
    '3. starts at three\n4. next\n    1. nested starts anew\n    2. two',
    '- bullet\n    3. nested numbered from three',
    '**bold** *italic* ***both*** ~~strike~~ ==mark== `code` a **bold *inner* bold** b',
    // Literal characters stay as written: no escapes are added or read.
    'snake_case, 2 * 3, ~5 min, C:\\temp\\*, &amp; &#60; `a\\b` and `x*y`',
    '- 1. not a list inside the item',
    'snake__case__name and in_word_marks stay',
    'trailing blanks  ',
    '',
  ])('%j reads back unchanged', (markdown) => expect(rewriteNotesMarkdown(markdown)).toBe(markdown));

  it.each([
    ['__bold__ _italic_ ___both___', '**bold** *italic* ***both***'],
  ])('%j is written as %j', (markdown, written) => expect(rewriteNotesMarkdown(markdown)).toBe(written));
});

const editorOf = (label: string) => notesEditorOf(screen.getByLabelText(label));
const type = (editor: LexicalEditor, text: string) => typeInNotes(editor.getRootElement()!, text, { here: true });

function caretAtEnd(editor: LexicalEditor) {
  act(() => editor.update(() => void $getRoot().selectEnd(), { discrete: true }));
}

function caret(editor: LexicalEditor): [string, number] | null {
  return editor.getEditorState().read(() => {
    const selection = $getSelection();
    return $isRangeSelection(selection) ? [selection.anchor.getNode().getTextContent(), selection.anchor.offset] : null;
  });
}

function Host({ initial, onChange }: { initial: string; onChange?: (text: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <NotesEditor value={value} onChange={(text) => (setValue(text), onChange?.(text))} ariaLabel="Notes" placeholder="Write here" />
      <button onClick={() => setValue('from elsewhere')}>outside</button>
      <output data-testid="value">{value}</output>
    </>
  );
}

describe('NotesEditor', () => {
  it('shows hostile markup as literal text and reports nothing until the content changes', () => {
    const onChange = vi.fn();
    renderPart(<NotesEditor value={HOSTILE} onChange={onChange} ariaLabel="Notes" />);
    const box = screen.getByLabelText('Notes') as NotesContentElement;
    expect(box.querySelector('h1')?.textContent).toBe('Notes');
    expect(box.textContent).toContain('<img src=x onerror="window.__pwned=1">');
    expect(document.querySelector('img')).toBeNull();
    expect(box.markdown).toBe(HOSTILE);
    expect(box.getAttribute('spellcheck')).toBe('false');
    expect(box.getAttribute('autocapitalize')).toBe('off');
    expect(box.getAttribute('autocorrect')).toBe('off');

    const editor = editorOf('Notes');
    act(() => editor.update(() => void $getRoot().selectStart(), { discrete: true }));
    expect(onChange).not.toHaveBeenCalled();
    caretAtEnd(editor);
    type(editor, '!');
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenLastCalledWith(`${HOSTILE}!`);
    expect(box.markdown).toBe(`${HOSTILE}!`);
  });

  it('does not report a value it would write differently until the content changes', async () => {
    const onChange = vi.fn();
    renderPart(<NotesEditor value={'__b__\n+ a'} onChange={onChange} ariaLabel="Notes" />);
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(onChange).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Notes') as NotesContentElement).markdown).toBe('__b__\n+ a');
    typeInNotes(screen.getByLabelText('Notes'), 'x');
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenLastCalledWith('**b**\n+ ax');
  });

  it.each([
    ['# Title', '# Title', 'h1'],
    ['### Small', '### Small', 'h3'],
    ['- item', '- item', 'ul > li'],
    ['1. first', '1. first', 'ol > li'],
    ['**bold** ', '**bold** ', 'strong'],
    ['*it* ', '*it* ', 'em'],
    ['~~gone~~ ', '~~gone~~ ', '.notes-strike'],
    ['==mark== ', '==mark== ', 'mark'],
    ['`code` ', '`code` ', 'code'],
    ['***both*** ', '***both*** ', '.notes-bold.notes-italic'],
    ['__under__ ', '**under** ', 'strong'],
    // Underscores inside a word are no marks.
    ['snake_case_ ', 'snake_case_ ', null],
  ])('typing %j converts to %j', (typed, written, selector) => {
    const onChange = vi.fn();
    renderPart(<NotesEditor value="" onChange={onChange} ariaLabel="Notes" />);
    const editor = editorOf('Notes');
    caretAtEnd(editor);
    type(editor, typed);
    expect(onChange).toHaveBeenLastCalledWith(written);
    const content = screen.getByLabelText('Notes');
    if (selector) expect(content.querySelector(selector)).not.toBeNull();
    else expect(content.querySelector('em, strong')).toBeNull();
  });

  it("keeps the caret through its own report and takes a new outside value whole", () => {
    renderPart(<Host initial="ab" />);
    const editor = editorOf('Notes');
    caretAtEnd(editor);
    type(editor, 'c');
    expect(screen.getByTestId('value').textContent).toBe('abc');
    expect(caret(editor)).toEqual(['abc', 3]);
    // The caret set back in the middle stays there while typing goes round through the page.
    act(() => editor.update(() => {
      const text = $getRoot().getFirstDescendant()!;
      if (!$isTextNode(text)) return;
      const selection = $createRangeSelection();
      selection.anchor.set(text.getKey(), 1, 'text');
      selection.focus.set(text.getKey(), 1, 'text');
      $setSelection(selection);
    }, { discrete: true }));
    type(editor, 'X');
    expect(screen.getByTestId('value').textContent).toBe('aXbc');
    expect(caret(editor)).toEqual(['aXbc', 2]);

    fireEvent.click(screen.getByText('outside'));
    expect(screen.getByLabelText('Notes').textContent).toBe('from elsewhere');
    expect(caret(editor)).toEqual(['from elsewhere', 14]);
    expect((screen.getByLabelText('Notes') as NotesContentElement).markdown).toBe('from elsewhere');
  });

  it('moves list items in and out with Tab, a nested numbered list counting from one, and leaves Tab alone elsewhere', () => {
    const onChange = vi.fn();
    renderPart(<NotesEditor value={'3. a\n4. b\nplain'} onChange={onChange} ariaLabel="Notes" />);
    const editor = editorOf('Notes');
    const caretIn = (text: string) =>
      act(() => editor.update(() => void $getRoot().getAllTextNodes().find((n) => n.getTextContent() === text)!.select(1, 1), { discrete: true }));
    const tab = (shiftKey = false) => {
      const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, cancelable: true });
      let handled = false;
      act(() => editor.update(() => void (handled = editor.dispatchCommand(KEY_TAB_COMMAND, event)), { discrete: true }));
      return handled && event.defaultPrevented;
    };
    caretIn('b');
    expect(tab()).toBe(true);
    expect(onChange).toHaveBeenLastCalledWith('3. a\n    1. b\nplain');
    expect(tab(true)).toBe(true);
    expect(onChange).toHaveBeenLastCalledWith('3. a\n4. b\nplain');
    caretIn('plain');
    expect(tab()).toBe(false);
    expect(onChange).toHaveBeenCalledTimes(2);
  });

  it('shows the placeholder only while empty and follows the editable flag', () => {
    const { rerender } = renderPart(<NotesEditor value="" onChange={() => {}} ariaLabel="Notes" placeholder="Write here" />);
    expect(screen.getByText('Write here')).toBeTruthy();
    const editor = editorOf('Notes');
    caretAtEnd(editor);
    type(editor, 'x');
    expect(screen.queryByText('Write here')).toBeNull();
    expect(screen.getByLabelText('Notes').getAttribute('contenteditable')).toBe('true');
    rerender(<NotesEditor value="x" onChange={() => {}} ariaLabel="Notes" placeholder="Write here" editable={false} />);
    expect(screen.getByLabelText('Notes').getAttribute('contenteditable')).toBe('false');
  });
});
