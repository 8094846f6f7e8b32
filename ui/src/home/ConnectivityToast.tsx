import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useNotify } from '../app/notifier';

/**
 * Says when the computer goes offline and when it is back; nothing about the state at start. The
 * starting state is the first settled probe, not the monitor's flag at mount (which reads online
 * until a probe answered): a start while offline says nothing.
 */
export function ConnectivityToast() {
  const { connectivity } = useServices();
  const notify = useNotify();
  const { t } = useTranslation();
  const last = useRef<boolean | null>(null);
  const say = useRef({ notify, t });
  say.current = { notify, t };
  useEffect(() => {
    let live = true;
    last.current = null;
    const unsubscribe = connectivity.subscribe((online) => {
      const before = last.current;
      if (before === null) return; // before the first settled probe
      last.current = online;
      if (before === online) return;
      if (!online) say.current.notify(say.current.t('Ingen internetanslutning'), { severity: 'warning' });
      else say.current.notify(say.current.t('Anslutningen är tillbaka'), { severity: 'success' });
    });
    void connectivity.settled().then((online) => {
      if (live && last.current === null) last.current = online;
    });
    return () => {
      live = false;
      unsubscribe();
    };
  }, [connectivity]);
  return null;
}
