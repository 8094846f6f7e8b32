/** The banner a meeting view shows for a failed stop or upload, with a retry when one is offered. */
import { Alert, Button } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { uploadErrorText } from './stopRecording';

export function UploadErrorBanner({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  const { t } = useTranslation();
  return (
    <Alert color="red" variant="light" role="alert" icon={<Icon name="error" size={20} />} className="upload-error-banner">
      <span>{t(uploadErrorText(error))}</span>
      {onRetry && (
        <Button size="xs" variant="subtle" color="red" onClick={onRetry}>
          {t('Försök igen')}
        </Button>
      )}
    </Alert>
  );
}
