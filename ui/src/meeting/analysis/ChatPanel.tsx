/** The conversation above the chat bar: questions, answers as markdown, and the waiting dots. */
import { useLayoutEffect, useRef, useState } from 'react';
import { Button } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../../app/services';
import { AnswerMarkdown } from './Markdown';
import { AnswerActions } from './AnswerActions';
import type { ChatMessage } from './chat';

/** Closer to the bottom than this counts as following the end. */
export const AT_END_PX = 16;

function Answer({ message, streaming, isLast, onRetry }: { message: ChatMessage; streaming: boolean; isLast: boolean; onRetry: () => void }) {
  const { bridge } = useServices();
  const rendered = useRef<HTMLDivElement>(null);
  return (
    <div className={`chat-answer${message.isError ? ' chat-answer-error' : ''}`} data-role="ai">
      <div ref={rendered}>{message.isError ? <p>{message.text}</p> : <AnswerMarkdown text={message.text} bridge={bridge} />}</div>
      {!streaming && <AnswerActions message={message} rendered={rendered} isLast={isLast} onRetry={onRetry} />}
    </div>
  );
}

export interface ChatPanelProps {
  messages: ChatMessage[];
  awaiting: boolean;
  streaming: boolean;
  onReset: () => void;
  onRetry: () => void;
}

export function ChatPanel({ messages, awaiting, streaming, onReset, onRetry }: ChatPanelProps) {
  const { t } = useTranslation();
  const list = useRef<HTMLDivElement>(null);
  const [atEnd, setAtEnd] = useState(true);
  const lastAnswer = [...messages].reverse().find((m) => m.role === 'ai');

  useLayoutEffect(() => {
    const el = list.current;
    if (el && atEnd) el.scrollTop = el.scrollHeight;
  }, [messages, awaiting, atEnd]);

  return (
    <div className="chat-panel" data-panel="chat">
      <div className="chat-panel-head">
        <Button size="compact-xs" variant="subtle" onClick={onReset}>
          {t('Återställ chatt')}
        </Button>
      </div>
      <div
        ref={list}
        className="chat-list"
        onScroll={(e) => {
          const el = e.currentTarget;
          setAtEnd(el.scrollHeight - el.scrollTop - el.clientHeight < AT_END_PX);
        }}
      >
        {messages.map((m, i) =>
          m.role === 'user' ? (
            <div key={m.id} className="chat-question" data-role="user">
              {m.text}
            </div>
          ) : (
            <Answer key={m.id} message={m} streaming={streaming && i === messages.length - 1} isLast={m === lastAnswer} onRetry={onRetry} />
          ),
        )}
        {awaiting && (
          <div className="chat-dots" role="status" aria-label="…">
            <span />
            <span />
            <span />
          </div>
        )}
      </div>
      {!atEnd && (
        <div className="chat-latest">
          <Button size="compact-xs" variant="light" onClick={() => list.current?.scrollTo({ top: list.current.scrollHeight, behavior: 'smooth' })}>
            {t('Visa senaste')}
          </Button>
        </div>
      )}
    </div>
  );
}
