/**
 * The notes editor, loaded when a page first shows notes: the rich-text engine is most of its
 * weight and the main window starts without it.
 */
import { lazy, Suspense } from 'react';
import type { NotesEditorProps } from './NotesEditor';

const Editor = lazy(() => import('./NotesEditor').then((m) => ({ default: m.NotesEditor })));

export function NotesEditor(props: NotesEditorProps) {
  return (
    <Suspense fallback={<div className={props.className} aria-busy="true" />}>
      <Editor {...props} />
    </Suspense>
  );
}
