/**
 * The meeting's name at the top of the recording and upcoming pages: typed in place, Enter or
 * Escape ends the edit. An empty name shows the platform's label as its placeholder.
 */
import { Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import './meeting.css';

export function MeetingTitleInput(p: { value: string; placeholder: string; onChange: (title: string) => void; withHint?: boolean }) {
  const { t } = useTranslation();
  const input = (
    <input
      className="meeting-title-input"
      aria-label={t('Klicka för att byta namn')}
      value={p.value}
      placeholder={p.placeholder}
      onChange={(e) => p.onChange(e.target.value)}
      onKeyDown={(e) => (e.key === 'Enter' || e.key === 'Escape') && e.currentTarget.blur()}
    />
  );
  return p.withHint ? (
    <Tooltip label={t('Klicka för att byta namn')} openDelay={500}>
      {input}
    </Tooltip>
  ) : (
    input
  );
}
