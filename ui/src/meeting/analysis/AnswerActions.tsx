/** Under a finished answer: copy it, rate it, and on the last one ask again. */
import { useEffect, useRef, useState, type RefObject } from 'react';
import { ActionIcon, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../../app/services';
import { Icon } from '../../common/Icon';
import { FeedbackDialog } from './FeedbackDialog';
import type { ChatMessage } from './chat';

export const COPIED_MS = 1_500;

export interface AnswerActionsProps {
  message: ChatMessage;
  /** The rendered answer, whose HTML goes to the clipboard beside its text. */
  rendered: RefObject<HTMLElement | null>;
  isLast: boolean;
  onRetry: () => void;
}

export function AnswerActions({ message, rendered, isLast, onRetry }: AnswerActionsProps) {
  const { t } = useTranslation();
  const { bridge, analytics, clock } = useServices();
  const [copied, setCopied] = useState(false);
  const [rating, setRating] = useState<'up' | 'down' | null>(null);
  const [asking, setAsking] = useState(false);
  const copiedTimer = useRef<unknown>(null);
  useEffect(() => () => clock.clearTimeout(copiedTimer.current), [clock]);

  const copy = async (button: HTMLButtonElement) => {
    try {
      const html = rendered.current?.innerHTML.trim() ?? '';
      if (html !== '') await bridge.invoke('plugin:clipboard-manager|write_html', { html, altText: message.text });
      else await bridge.invoke('plugin:clipboard-manager|write_text', { text: message.text });
      setCopied(true);
      clock.clearTimeout(copiedTimer.current);
      copiedTimer.current = clock.setTimeout(() => setCopied(false), COPIED_MS);
    } catch (e) {
      console.warn('[chat] copy failed:', e);
    }
    button.blur();
  };

  return (
    <div className="chat-answer-actions">
      {!message.isError && (
        <Tooltip label={copied ? t('Kopierat') : t('Kopiera svar')}>
          <ActionIcon size="sm" variant="subtle" aria-label={copied ? t('Kopierat') : t('Kopiera svar')} onClick={(e) => void copy(e.currentTarget)}>
            <Icon name={copied ? 'check' : 'content_copy'} size={16} />
          </ActionIcon>
        </Tooltip>
      )}
      {!message.isError && rating !== 'down' && (
        <Tooltip label={t('Bra svar')}>
          <ActionIcon
            size="sm"
            variant={rating === 'up' ? 'light' : 'subtle'}
            aria-label={t('Bra svar')}
            aria-pressed={rating === 'up'}
            onClick={() => {
              if (rating === 'up') return setRating(null);
              setRating('up');
              analytics.track('chat_feedback', { type: 'up', source: 'desktop' });
            }}
          >
            <Icon name="thumb_up" size={16} />
          </ActionIcon>
        </Tooltip>
      )}
      {!message.isError && rating !== 'up' && (
        <Tooltip label={t('Dåligt svar')}>
          <ActionIcon
            size="sm"
            variant={rating === 'down' ? 'light' : 'subtle'}
            aria-label={t('Dåligt svar')}
            aria-pressed={rating === 'down'}
            onClick={() => (rating === 'down' ? setRating(null) : setAsking(true))}
          >
            <Icon name="thumb_down" size={16} />
          </ActionIcon>
        </Tooltip>
      )}
      {isLast && (
        <Tooltip label={t('Försök igen')}>
          <ActionIcon size="sm" variant="subtle" aria-label={t('Försök igen')} onClick={onRetry}>
            <Icon name="refresh" size={16} />
          </ActionIcon>
        </Tooltip>
      )}
      <FeedbackDialog
        opened={asking}
        onClose={() => setAsking(false)}
        onSend={({ category, comment }) => {
          setAsking(false);
          setRating('down');
          analytics.track('chat_feedback', { type: 'down', category, comment, source: 'desktop' });
        }}
      />
    </div>
  );
}
