/**
 * The transcript beside a live or recorded meeting. While recording it follows the end of the
 * text unless the user scrolled up to read; coming back near the end makes it follow again.
 */
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ActionIcon, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { StorageKeys, readStorage, writeStorage } from '../session/keys';
import { segmentCaption, speakerSuggested, type Segment, type SpeakerNames, type SpeakerStates } from './speakers';
import './meeting.css';

export const FOLLOW_WITHIN_PX = 100;

export function readTranscriptOpen(storage: Storage): boolean {
  return readStorage(storage, StorageKeys.analysisTranscriptOpen) === '1';
}

/** The open state shared with the chat bar's toggle; written on every change. */
export function useTranscriptOpen(storage: Storage): [boolean, (open: boolean) => void] {
  const [open, setOpen] = useState(() => readTranscriptOpen(storage));
  const set = useCallback(
    (value: boolean) => {
      writeStorage(storage, StorageKeys.analysisTranscriptOpen, value ? '1' : '0');
      setOpen(value);
    },
    [storage],
  );
  return [open, set];
}

export interface TranscriptPanelProps {
  phase: 'live' | 'post' | string;
  hasLiveTranscript: boolean;
  transcriptAvailable?: boolean;
  recording: boolean;
  transcribing: boolean;
  committed: string;
  segments: Segment[];
  partial: string;
  names: SpeakerNames;
  states: SpeakerStates;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCopy?: () => void;
}

export function transcriptPanelShown(p: Pick<TranscriptPanelProps, 'phase' | 'hasLiveTranscript' | 'segments' | 'transcriptAvailable'>): boolean {
  return (p.phase === 'live' && (p.hasLiveTranscript || p.segments.length > 0)) || p.phase === 'post' || p.transcriptAvailable === true;
}

export function TranscriptPanel(props: TranscriptPanelProps) {
  const { t } = useTranslation();
  const { recording, committed, segments, partial, names, states, open } = props;
  const body = useRef<HTMLDivElement>(null);
  const scrolledAway = useRef(false);

  useEffect(() => {
    if (recording) scrolledAway.current = false;
  }, [recording]);

  useLayoutEffect(() => {
    if (!recording || !open || scrolledAway.current) return;
    const frame = requestAnimationFrame(() => {
      const el = body.current;
      if (el) el.scrollTop = el.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [recording, open, committed, segments, partial]);

  if (!transcriptPanelShown(props)) return null;
  const word = t('Talare');
  const empty = committed.trim() === '' && partial.trim() === '' && segments.length === 0;

  return (
    <aside className="transcript-panel" data-open={open || undefined} aria-hidden={!open || undefined} aria-label={t('Transkript')}>
      <header className="transcript-head">
        <span className="transcript-title">{t('Transkript')}</span>
        {props.onCopy && (
          <Tooltip label={t('Kopiera transkript')}>
            <ActionIcon variant="subtle" aria-label={t('Kopiera transkript')} onClick={props.onCopy}>
              <Icon name="content_copy" size={18} />
            </ActionIcon>
          </Tooltip>
        )}
        <Tooltip label={t('Dölj transkript')}>
          <ActionIcon variant="subtle" aria-label={t('Dölj transkript')} onClick={() => props.onOpenChange(false)}>
            <Icon name="right_panel_close" size={18} />
          </ActionIcon>
        </Tooltip>
      </header>
      <div
        ref={body}
        className="transcript-body"
        data-testid="transcript-body"
        onWheel={(e) => {
          if (e.deltaY < 0) scrolledAway.current = true;
        }}
        onTouchMove={() => (scrolledAway.current = true)}
        onScroll={(e) => {
          const el = e.currentTarget;
          if (el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_WITHIN_PX) scrolledAway.current = false;
        }}
      >
        {empty ? (
          <p className="transcript-empty">
            {recording ? t('Väntar på första orden…') : props.transcribing ? t('Transkriberar…') : t('Ingen transkribering sparad.')}
          </p>
        ) : segments.length > 0 ? (
          segments.map((s, i) => {
            const caption = segmentCaption(s, names, states, word);
            return (
              <div className="transcript-segment" key={typeof s.id === 'string' || typeof s.id === 'number' ? s.id : i}>
                {caption && (
                  <div className="transcript-caption" data-suggested={speakerSuggested(s, states) || undefined}>
                    {caption}
                  </div>
                )}
                <p>{typeof s.text === 'string' ? s.text : ''}</p>
              </div>
            );
          })
        ) : (
          committed.trim() !== '' && <p>{committed}</p>
        )}
        {recording && partial.trim() !== '' && (
          <p className="transcript-partial">
            {partial}
            <span className="fenlo-caret" aria-hidden />
          </p>
        )}
      </div>
    </aside>
  );
}
