/**
 * The bar at the bottom of the meeting page: the chat input with its summary chip and send
 * button, the page's main action, the join chip and the transcript toggle. The conversation opens
 * above it as soon as there is something to show.
 */
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { ActionIcon, Button, Loader, Textarea } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../../app/services';
import { Icon } from '../../common/Icon';
import { platformDisplay, platformOfLink, withMeetAccountHint } from '../calendar';
import type { MeetingPhase } from '../meetingPhase';
import { ChatPanel } from './ChatPanel';
import type { MeetingChat } from './chat';
import './analysis.css';

export const NARROW_PX = 600;
export const BLUR_DELAY_MS = 120;

export type ChatAction =
  | { kind: 'end'; stopping: boolean; onPress: () => void }
  | { kind: 'record'; starting: boolean; onPress: () => void }
  | { kind: 'open'; onPress: () => void };

export interface ChatBarProps {
  phase: MeetingPhase;
  chat: MeetingChat;
  action: ChatAction | null;
  meetingUrl: string | null;
  platform: string | null;
  transcript: { open: boolean; onToggle: () => void } | null;
}

export function ChatBar({ phase, chat, action, meetingUrl, platform, transcript }: ChatBarProps) {
  const { t } = useTranslation();
  const { bridge, clock, tokens } = useServices();
  const s = useSyncExternalStore(chat.subscribe, chat.getSnapshot);
  const bar = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const [open, setOpen] = useState(false);
  const [narrow, setNarrow] = useState(false);
  const [joinHidden, setJoinHidden] = useState(false);
  const blurTimer = useRef<unknown>(null);
  const hasMessages = s.chatMessages.length > 0;

  useEffect(() => {
    if (hasMessages || s.awaitingResponse) setOpen(true);
  }, [hasMessages, s.awaitingResponse]);
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(([entry]) => setNarrow((entry?.contentRect.width ?? NARROW_PX) < NARROW_PX));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (!target || bar.current?.contains(target) || target.closest('[role="dialog"]')) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, []);
  useEffect(() => () => clock.clearTimeout(blurTimer.current), [clock]);

  if (phase === 'loading' || phase === 'idle') return null;

  const enabled = phase !== 'prep';
  const canSend = enabled && s.chatInput.trim() !== '' && !s.aiThinking;
  const placeholder = phase === 'prep' ? t('Chatt aktiveras när inspelningen börjar') : phase === 'live' ? t('Fråga om det som sagts hittills…') : t('Fråga vad som helst…');
  const summaryKey = phase === 'live' ? 'Sammanfatta hittills' : 'Sammanfatta';
  const showSummary = enabled && s.chatInput === '' && !hasMessages && !s.awaitingResponse && !s.aiThinking && !narrow;
  const showJoin = (phase === 'prep' || phase === 'live') && !!meetingUrl && !joinHidden;
  const display = platformDisplay(platform ?? platformOfLink(meetingUrl), { label: '' });
  const join = () => {
    const link = withMeetAccountHint(meetingUrl!, tokens.user() as Record<string, unknown> | null);
    bridge.invoke('plugin:shell|open', { path: link }).catch((e) => console.warn('[analysis] open meeting url failed', e));
  };

  return (
    <div className="chat-bar" ref={bar} data-chat-bar>
      {open && (hasMessages || s.awaitingResponse) && (
        <ChatPanel
          messages={s.chatMessages}
          awaiting={s.awaitingResponse}
          streaming={s.status === 'streaming'}
          onRetry={chat.onRetryChat}
          onReset={() => {
            chat.onClearChat();
            input.current?.focus();
          }}
        />
      )}
      <div className="chat-bar-row">
        {showJoin && (
          <span className="chat-join">
            <Button size="compact-sm" variant="light" leftSection={<Icon name={display.icon} size={16} />} onClick={join}>
              {display.label ? t('Anslut till {{platform}}', { platform: display.label }) : t('Anslut till mötet')}
            </Button>
            <ActionIcon size="sm" variant="subtle" aria-label={t('Dölj')} onClick={() => setJoinHidden(true)}>
              <Icon name="close" size={14} />
            </ActionIcon>
          </span>
        )}
        <span className="chat-bar-gap" />
        {transcript && (
          <Button size="compact-sm" variant={transcript.open ? 'light' : 'subtle'} aria-pressed={transcript.open} onClick={transcript.onToggle}>
            {transcript.open ? t('Dölj transkript') : t('Visa transkript')}
          </Button>
        )}
        {action?.kind === 'end' && (
          <Button size="compact-sm" color="red" disabled={action.stopping} leftSection={action.stopping ? <Loader size={12} /> : <Icon name="stop_circle" size={16} />} onClick={action.onPress}>
            {action.stopping ? t('Avslutar…') : t('Avsluta')}
          </Button>
        )}
        {action?.kind === 'record' && (
          <Button size="compact-sm" color="red" disabled={action.starting} loading={action.starting} aria-busy={action.starting} leftSection={<Icon name="radio_button_checked" size={16} />} onClick={action.onPress}>
            {t('Spela in')}
          </Button>
        )}
        {action?.kind === 'open' && (
          <Button size="compact-sm" variant="default" leftSection={<Icon name="open_in_new" size={16} />} onClick={action.onPress}>
            {t('Öppna i Fenlo')}
          </Button>
        )}
      </div>
      <div className="chat-input-row">
        <Textarea
          ref={input}
          className="chat-input"
          autosize
          minRows={1}
          styles={{ input: { maxHeight: 180 } }}
          disabled={!enabled}
          value={s.chatInput}
          placeholder={placeholder}
          aria-label={placeholder}
          onChange={(e) => chat.setChatInput(e.currentTarget.value)}
          onFocus={() => {
            clock.clearTimeout(blurTimer.current);
            chat.setChatFocused(true);
            if (hasMessages) setOpen(true);
          }}
          onBlur={() => {
            blurTimer.current = clock.setTimeout(() => chat.setChatFocused(false), BLUR_DELAY_MS);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              if (canSend) chat.onSendChat();
            }
          }}
        />
        {showSummary && (
          <Button size="compact-sm" variant="light" radius="xl" onClick={() => chat.onSendChat(t(summaryKey))}>
            {t(summaryKey)}
          </Button>
        )}
        <Button size="compact-sm" disabled={!canSend} onClick={() => chat.onSendChat()}>
          {t('Skicka')}
        </Button>
      </div>
    </div>
  );
}
