/** Why an answer was bad: one reason at most and an optional comment. */
import { useState } from 'react';
import { Button, Chip, Group, Modal, Stack, Textarea } from '@mantine/core';
import { useTranslation } from 'react-i18next';

export const FEEDBACK_REASONS: readonly (readonly [id: string, key: string])[] = [
  ['incorrect_or_incomplete', 'Felaktigt eller ofullständigt'],
  ['not_what_i_asked', 'Inte vad jag frågade om'],
  ['slow_or_buggy', 'Långsamt eller buggigt'],
  ['style_or_tone', 'Stil eller ton'],
  ['other', 'Annat'],
];

export interface Feedback {
  category: string | null;
  comment: string;
}

export function FeedbackDialog({ opened, onClose, onSend }: { opened: boolean; onClose: () => void; onSend: (f: Feedback) => void }) {
  const { t } = useTranslation();
  const [category, setCategory] = useState<string | null>(null);
  const [comment, setComment] = useState('');
  const reset = () => {
    setCategory(null);
    setComment('');
  };
  const canSend = category !== null || comment.trim() !== '';
  return (
    <Modal
      opened={opened}
      lockScroll={false}
      title={t('Ge feedback')}
      closeButtonProps={{ 'aria-label': t('Stäng') }}
      onClose={() => {
        reset();
        onClose();
      }}
    >
      <Stack gap="sm" data-dialog="feedback">
        <Group gap={6}>
          {FEEDBACK_REASONS.map(([id, key]) => (
            <Chip key={id} size="xs" checked={category === id} onChange={() => setCategory(category === id ? null : id)}>
              {t(key)}
            </Chip>
          ))}
        </Group>
        <Textarea autosize minRows={2} maxRows={4} value={comment} onChange={(e) => setComment(e.currentTarget.value)} placeholder={t('Dela detaljer (valfritt)')} aria-label={t('Dela detaljer (valfritt)')} />
        <Group justify="flex-end">
          <Button
            disabled={!canSend}
            onClick={() => {
              onSend({ category, comment });
              reset();
            }}
          >
            {t('Skicka')}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
