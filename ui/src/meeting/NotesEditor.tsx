/**
 * The meeting notes editor. Its value is markdown limited to headings, lists and a few inline
 * marks; anything else, HTML included, is plain text and is never interpreted. The editor's own
 * reports never come back as a reset, so typing keeps the caret where it is.
 */
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { InNoteDictationButton, appendDictated } from './InNoteDictationButton';
import './meeting.css';

export const NOTES_NAMESPACE = 'fenlo-notes';
const INDENT = '    ';
const LIST_ITEM = /^(\s*)([-*+]|\d+\.) (.*)$/;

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

/** The text after Enter at the end of a list item: the next item, or the list left when empty. */
export function continueList(line: string): { insert: string } | { clearLine: true } | null {
  const m = LIST_ITEM.exec(line);
  if (!m) return null;
  const [, indent, marker, rest] = m;
  if (rest!.trim() === '') return { clearLine: true };
  const next = /^\d+\.$/.test(marker!) ? `${Number.parseInt(marker!, 10) + 1}.` : marker;
  return { insert: `\n${indent}${next} ` };
}

export function NotesEditor({ value, onChange, editable = true, placeholder, ariaLabel, className, dictation = false }: NotesEditorProps) {
  const [text, setText] = useState(value);
  const previousValue = useRef(value);
  const lastReported = useRef(value);
  const area = useRef<HTMLTextAreaElement>(null);

  // Only a value from outside (another window, a reload) replaces the content.
  useEffect(() => {
    if (value !== previousValue.current && value !== lastReported.current) setText(value);
    previousValue.current = value;
  }, [value]);

  const report = (next: string) => {
    setText(next);
    if (next !== lastReported.current) {
      lastReported.current = next;
      onChange(next);
    }
  };

  const replaceSelection = (el: HTMLTextAreaElement, start: number, end: number, insert: string, caret: number) => {
    // setRangeText keeps the browser's undo history in step where execCommand is unavailable.
    el.setRangeText(insert, start, end, 'end');
    el.setSelectionRange(caret, caret);
    report(el.value);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    const { selectionStart: start, selectionEnd: end } = el;
    const lineStart = el.value.lastIndexOf('\n', start - 1) + 1;
    const lineEnd = el.value.indexOf('\n', start);
    const line = el.value.slice(lineStart, lineEnd === -1 ? undefined : lineEnd);
    if (e.key === 'Enter' && !e.shiftKey && start === end) {
      const next = continueList(line);
      if (!next) return;
      e.preventDefault();
      if ('clearLine' in next) replaceSelection(el, lineStart, lineStart + line.length, '', lineStart);
      else replaceSelection(el, start, end, next.insert, start + next.insert.length);
    } else if (e.key === 'Tab' && LIST_ITEM.test(line)) {
      e.preventDefault();
      if (e.shiftKey) {
        if (!line.startsWith(INDENT)) return;
        replaceSelection(el, lineStart, lineStart + INDENT.length, '', Math.max(lineStart, start - INDENT.length));
      } else replaceSelection(el, lineStart, lineStart, INDENT, start + INDENT.length);
    }
  };

  return (
    <div className={`notes-editor${className ? ` ${className}` : ''}`} data-namespace={NOTES_NAMESPACE}>
      <textarea
        ref={area}
        className="notes-editor-input"
        value={text}
        readOnly={!editable}
        placeholder={placeholder}
        aria-label={ariaLabel}
        spellCheck={false}
        autoCorrect="off"
        autoCapitalize="off"
        onChange={(e) => report(e.currentTarget.value)}
        onKeyDown={onKeyDown}
      />
      {dictation && editable && <InNoteDictationButton onFinal={(dictated) => report(appendDictated(area.current?.value ?? text, dictated))} />}
    </div>
  );
}
