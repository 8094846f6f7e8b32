import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useNotify } from '../common/notifier';

/** Says when the computer goes offline and when it is back; nothing about the state at start. */
export function ConnectivityToast() {
  const { connectivity } = useServices();
  const notify = useNotify();
  const { t } = useTranslation();
  const last = useRef<boolean | null>(null);
  const say = useRef({ notify, t });
  say.current = { notify, t };
  useEffect(
    () =>
      connectivity.subscribe((online) => {
        const before = last.current;
        last.current = online;
        if (before === null || before === online) return;
        if (!online) say.current.notify(say.current.t('Ingen internetanslutning'), { severity: 'warning' });
        else say.current.notify(say.current.t('Anslutningen är tillbaka'), { severity: 'success' });
      }),
    [connectivity],
  );
  return null;
}
