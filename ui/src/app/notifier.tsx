import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Alert } from '@mantine/core';
import { Icon } from '../common/Icon';
import { useServices } from './services';
import { ApiError } from '../session/apiClient';

export type Severity = 'success' | 'info' | 'warning' | 'error';
export interface NotifyOptions {
  severity?: Severity;
  autoCloseMs?: number;
}
type Notify = (message: string, options?: NotifyOptions) => void;

const SEVERITY_COLOR: Record<Severity, string> = { success: 'green', info: 'brand', warning: 'orange', error: 'red' };
const SEVERITY_ICON: Record<Severity, string> = { success: 'check_circle', info: 'info', warning: 'warning', error: 'error' };

const NotifierContext = createContext<Notify | null>(null);

/** One transient message at a time at the bottom centre; a new one replaces the shown one. */
export function SnackbarProvider({ children }: { children: ReactNode }) {
  const { clock, queryClient } = useServices();
  const [shown, setShown] = useState<{ id: number; message: string; severity: Severity } | null>(null);
  const timer = useRef<unknown>(null);
  const nextId = useRef(0);

  const close = useCallback(() => {
    if (timer.current !== null) clock.clearTimeout(timer.current);
    timer.current = null;
    setShown(null);
  }, [clock]);

  const notify = useCallback<Notify>(
    (message, { severity = 'info', autoCloseMs = 5_000 } = {}) => {
      if (timer.current !== null) clock.clearTimeout(timer.current);
      const id = ++nextId.current;
      setShown({ id, message, severity });
      timer.current = clock.setTimeout(() => {
        timer.current = null;
        setShown((s) => (s?.id === id ? null : s));
      }, autoCloseMs);
    },
    [clock],
  );

  useEffect(() => () => {
    if (timer.current !== null) clock.clearTimeout(timer.current);
  }, [clock]);

  // Service errors written for the user (a workspace requirement) reach them from any query.
  useEffect(
    () =>
      queryClient.getQueryCache().subscribe((event) => {
        if (event.type !== 'updated' || event.action.type !== 'error') return;
        const error = event.action.error;
        if (error instanceof ApiError && error.userFacing) notify(error.message, { severity: 'error' });
      }),
    [queryClient, notify],
  );

  return (
    <NotifierContext.Provider value={notify}>
      {children}
      {shown && (
        <div className="snackbar" data-severity={shown.severity}>
          <Alert
            role="alert"
            variant="filled"
            color={SEVERITY_COLOR[shown.severity]}
            icon={<Icon name={SEVERITY_ICON[shown.severity]} size={20} />}
            withCloseButton
            closeButtonLabel="×"
            onClose={close}
          >
            {shown.message}
          </Alert>
        </div>
      )}
    </NotifierContext.Provider>
  );
}

export function useNotify(): Notify {
  const notify = useContext(NotifierContext);
  if (!notify) throw new Error('useNotify outside SnackbarProvider');
  return notify;
}

/** Writes text to the clipboard and says whether it worked. */
export function useCopyToClipboard() {
  const notify = useNotify();
  const { t } = useTranslation();
  const { bridge } = useServices();
  return useCallback(
    async (text: string) => {
      try {
        await bridge.invoke('plugin:clipboard-manager|write_text', { text });
        notify(t('Text kopierad'), { severity: 'success' });
      } catch {
        notify(t('Kunde inte kopiera texten. Försök igen.'), { severity: 'error' });
      }
    },
    [notify, t, bridge],
  );
}
