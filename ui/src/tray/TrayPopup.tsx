import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { useServices } from '../app/services';
import { normalizeEntries, type HistoryEntry } from '../dictation/historyFilters';
import './tray.css';
import { BrandMark, Icon } from '../common/Icon';

export const BLUR_GRACE_MS = 300;
export const HIDE_DELAY_MS = 150;
export const COPIED_MS = 1500;

/** Quick actions from the notification area: dictation status and toggle, the latest text, and the main window. */
export function TrayPopup() {
  const { t } = useTranslation();
  const { bridge, clock, win } = useServices();
  const [latest, setLatest] = useState<HistoryEntry | null>(null);
  const [listening, setListening] = useState(false);
  const [copied, setCopied] = useState(false);
  const toggling = useRef(false);
  const focusedAt = useRef(clock.now());
  const copyTimer = useRef<unknown>(null);

  // The framework's window hide is granted to no window; the core hides the pop-up for its own page.
  const hide = useCallback(() => {
    bridge.invoke('hide_tray_popup', {}).catch((e) => console.warn('Failed to hide the tray pop-up:', e));
  }, [bridge]);

  const loadLatest = useCallback(() => {
    bridge.invoke('get_dictation_history', { limit: 1 }).then(
      (list) => {
        const entries = normalizeEntries(list);
        if (entries.length > 0) setLatest(entries[0]!);
      },
      (e) => console.warn('Failed to load:', e),
    );
  }, [bridge]);

  const loadStatus = useCallback(() => {
    bridge.invoke('get_dictation_status', {}).then(
      (status) => setListening(status?.state === 'listening'),
      (e) => console.warn('Failed to check status:', e),
    );
  }, [bridge]);

  useEffect(() => {
    const doc = win.document;
    const previous = [doc.documentElement.style.background, doc.body.style.background];
    doc.documentElement.style.background = 'transparent';
    doc.body.style.background = 'transparent';
    loadLatest();
    loadStatus();
    const subs = [
      bridge.subscribeWhileOpen('dictation-state-changed', (p: { state?: unknown } | null) => {
        loadLatest();
        setListening(p?.state === 'listening');
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-complete', () => {
        setListening(false);
        loadLatest();
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen(WINDOW_FOCUS_EVENT, () => {
        focusedAt.current = clock.now();
        loadStatus();
        loadLatest();
      }, 'Failed to listen to focus changes:'),
    ];
    let hideTimer: unknown = null;
    const onBlur = () => {
      // The opening click and the toggle's own press must not close the panel.
      if (toggling.current || clock.now() - focusedAt.current < BLUR_GRACE_MS) return;
      if (hideTimer !== null) clock.clearTimeout(hideTimer);
      hideTimer = clock.setTimeout(hide, HIDE_DELAY_MS);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') hide();
    };
    win.addEventListener('blur', onBlur);
    win.addEventListener('keydown', onKey);
    return () => {
      subs.forEach((unsubscribe) => unsubscribe());
      win.removeEventListener('blur', onBlur);
      win.removeEventListener('keydown', onKey);
      if (hideTimer !== null) clock.clearTimeout(hideTimer);
      if (copyTimer.current !== null) clock.clearTimeout(copyTimer.current);
      doc.documentElement.style.background = previous[0]!;
      doc.body.style.background = previous[1]!;
    };
  }, [bridge, clock, win, hide, loadLatest, loadStatus]);

  const toggle = async (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    toggling.current = true;
    const was = listening;
    setListening(!was);
    try {
      await bridge.invoke('toggle_dictation', {});
      // The dictated text must go to the application that had the focus before the panel.
      if (!was) hide();
    } catch (err) {
      console.warn('Failed to toggle recording:', err);
      loadStatus();
    } finally {
      toggling.current = false;
    }
  };

  const copy = async (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (!latest) return;
    try {
      await bridge.invoke('plugin:clipboard-manager|write_text', { text: latest.text });
      setCopied(true);
      if (copyTimer.current !== null) clock.clearTimeout(copyTimer.current);
      copyTimer.current = clock.setTimeout(() => setCopied(false), COPIED_MS);
    } catch (err) {
      console.warn('Failed to copy:', err);
    }
  };

  const act = (action: string, run: () => Promise<unknown>) => () => {
    run().catch((err) => console.warn('Tray action failed:', action, err));
  };

  return (
    <div className="tray-popup">
      <header className="tray-header">
        <span className="tray-mark" aria-hidden="true">
          <BrandMark size={32} />
        </span>
        <div className="tray-title">
          <strong>{t('Fenlo')}</strong>
          <span className="tray-status">{listening ? t('Spelar in...') : t('Redo')}</span>
        </div>
        <button
          type="button"
          className={`tray-toggle${listening ? ' is-listening' : ''}`}
          title={listening ? t('Stoppa inspelning') : t('Starta inspelning')}
          aria-label={listening ? t('Stoppa inspelning') : t('Starta inspelning')}
          onMouseDown={(e) => void toggle(e)}
        >
          {listening ? <span className="tray-stop-square" /> : <Icon name="mic" size={20} />}
        </button>
      </header>
      <div className="tray-caption">{t('SENASTE TRANSKRIPTION')}</div>
      <div className="tray-latest">{latest ? latest.text : t('Ingen transkription ännu')}</div>
      {latest && (
        <button type="button" className={`tray-copy${copied ? ' is-copied' : ''}`} onMouseDown={(e) => void copy(e)}>
          {copied ? t('KOPIERAT!') : t('KOPIERA')}
        </button>
      )}
      <hr />
      <button type="button" className="tray-row" onClick={act('', () => bridge.invoke('show_main_window', { route: '/' }))}>
        <Icon name="open_in_new" size={18} />
        {t('Öppna Fenlo')}
      </button>
      <button type="button" className="tray-row" onClick={act('settings', () => bridge.invoke('show_main_window', { route: '/settings' }))}>
        <Icon name="settings" size={18} />
        {t('Inställningar...')}
      </button>
      <button type="button" className="tray-row" onClick={act('history', () => bridge.invoke('show_main_window', { route: '/dictaphone' }))}>
        <Icon name="history" size={18} />
        {t('Historik')}
      </button>
      <hr />
      <button type="button" className="tray-row tray-quit" onClick={act('quit', () => bridge.invoke('quit_app', {}))}>
        <Icon name="logout" size={18} />
        {t('Avsluta Fenlo')}
      </button>
    </div>
  );
}
