import { useState } from 'react';
import { Button, Group, Modal, NativeSelect, Text } from '@mantine/core';
import { useQueryClient } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { hotkeyLabel } from '../common/platform';
import { useNotify } from '../app/notifier';
import { useDictationHistory } from '../dictation/history';
import { HotkeyKeys } from '../dictation/HotkeyKeys';
import { SettingSwitch, SettingsGroup, SettingsRow } from './controls';
import { useCaptureHotkey } from './captureHotkey';
import { HOTKEY_PRESETS, RETENTION_OPTIONS, entriesOlderThan } from './sections';
import { SETTINGS_KEY, useSettings, type SettingsValues } from './store';

const HOTKEY_FAILED = 'Kunde inte registrera kortkommandot. Prova ett annat.';
const NEEDS_MODIFIER = 'Genvägen måste innehålla en modifierare (Ctrl, Alt, Shift eller Win)';

/**
 * Registers a hotkey with the core first: only once the core holds it does the cached copy show
 * it, so a refused combination leaves the previous one in place everywhere.
 */
function useApplyHotkey() {
  const { bridge } = useServices();
  const queryClient = useQueryClient();
  const notify = useNotify();
  const { t } = useTranslation();
  return async (hotkey: string) => {
    try {
      await bridge.invoke('update_hotkey', { newHotkey: hotkey });
      queryClient.setQueryData<SettingsValues>(SETTINGS_KEY, (s) => ({ ...(s ?? {}), hotkey }));
    } catch (e) {
      console.warn('Failed to update hotkey:', e);
      notify(t(HOTKEY_FAILED), { severity: 'error' });
    }
  };
}

function HotkeyChoice({ capturing, setCapturing }: { capturing: boolean; setCapturing(on: boolean): void }) {
  const { t } = useTranslation();
  const { win } = useServices();
  const notify = useNotify();
  const { settings } = useSettings();
  const apply = useApplyHotkey();
  const hotkey = settings?.hotkey ?? '';
  const isPreset = (HOTKEY_PRESETS as readonly string[]).includes(hotkey);
  const selected = capturing || !isPreset ? 'custom' : hotkey;

  useCaptureHotkey(
    capturing,
    {
      onCapture: (h) => {
        setCapturing(false);
        void apply(h);
      },
      onCancel: () => setCapturing(false),
      onInvalid: (reason) => notify(t(reason === 'key' ? HOTKEY_FAILED : NEEDS_MODIFIER), { severity: 'error' }),
    },
    win,
  );

  const choosePreset = (preset: string) => {
    setCapturing(false);
    void apply(preset);
  };
  const chooseCustom = () => setCapturing(selected === 'custom' ? !capturing : true);

  return (
    <div role="radiogroup" aria-label={t('Snabbtangent')} className="hotkey-choice">
      {HOTKEY_PRESETS.map((preset) => (
        <button
          key={preset}
          type="button"
          role="radio"
          aria-checked={selected === preset}
          aria-label={hotkeyLabel(preset).caps.filter(Boolean).join(' + ')}
          className="hotkey-option"
          data-hotkey={preset}
          onClick={() => choosePreset(preset)}
        >
          <HotkeyKeys hotkey={preset} />
        </button>
      ))}
      <button
        type="button"
        role="radio"
        aria-checked={selected === 'custom'}
        className="hotkey-option"
        data-hotkey="custom"
        data-capturing={capturing || undefined}
        onClick={chooseCustom}
      >
        {capturing ? (
          <>
            <span>{t('Tryck önskad kombination...')}</span>
            <Text span size="xs" c="dimmed" className="hotkey-hint">
              {t('Esc avbryt')}
            </Text>
          </>
        ) : isPreset ? (
          t('Anpassad')
        ) : (
          `${t('Anpassad')} (${hotkeyLabel(hotkey).symbol})`
        )}
      </button>
    </div>
  );
}

function Retention() {
  const { t } = useTranslation();
  const { clock } = useServices();
  const { settings, update } = useSettings();
  const history = useDictationHistory();
  const [pending, setPending] = useState<{ days: number; count: number } | null>(null);
  const current = settings?.history_retention_days ?? null;

  const write = (days: number | null) => {
    setPending(null);
    void update({ history_retention_days: days })
      .catch((e: unknown) => console.warn('[settings] update failed:', e))
      .then(() => history.refresh());
  };
  const choose = (value: string) => {
    if (value === '') return write(null);
    const days = Number(value);
    const count = entriesOlderThan(history.entries, days, clock.now());
    if (count === 0) write(days);
    else setPending({ days, count });
  };

  return (
    <>
      <NativeSelect
        aria-labelledby="setting-retention"
        value={current === null ? '' : String(current)}
        onChange={(e) => choose(e.currentTarget.value)}
        data={RETENTION_OPTIONS.map((o) => ({ value: o.days === null ? '' : String(o.days), label: t(o.label) }))}
      />
      {pending && (
        <Modal opened onClose={() => setPending(null)} title={t('Korta ner sparad historik?')} centered lockScroll={false}>
          <Text size="sm">
            {t('Detta tar bort {{count}} dikteringar som är äldre än den valda tiden permanent. Det går inte att ångra.', { count: pending.count })}
          </Text>
          <Group justify="flex-end" mt="md">
            <Button variant="default" onClick={() => setPending(null)}>
              {t('Avbryt')}
            </Button>
            <Button color="red" onClick={() => write(pending.days)}>
              {t('Ta bort')}
            </Button>
          </Group>
        </Modal>
      )}
    </>
  );
}

function ClearHistory() {
  const { t } = useTranslation();
  const history = useDictationHistory();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button variant="default" size="xs" color="red" disabled={history.entries.length === 0} onClick={() => setOpen(true)}>
        {t('Ta bort alla')}
      </Button>
      {open && (
        <Modal opened onClose={() => setOpen(false)} title={t('Rensa dikteringshistorik?')} centered lockScroll={false}>
          <Text size="sm">{t('Detta tar bort alla sparade dikteringar från den här datorn permanent. Det går inte att ångra.')}</Text>
          <Group justify="flex-end" mt="md">
            <Button variant="default" onClick={() => setOpen(false)}>
              {t('Avbryt')}
            </Button>
            <Button
              color="red"
              onClick={() => {
                setOpen(false);
                void history.clearAll().catch((e: unknown) => console.warn('[settings] clearing the history failed:', e));
              }}
            >
              {t('Ta bort alla')}
            </Button>
          </Group>
        </Modal>
      )}
    </>
  );
}

export function DictationSection({ capturing, setCapturing }: { capturing: boolean; setCapturing(on: boolean): void }) {
  const { t } = useTranslation();
  const { settings, update } = useSettings();
  const history = useDictationHistory();
  const smart = settings?.smart_mode_enabled === true;
  return (
    <>
      <SettingsGroup title={t('Snabbtangent')} description={t('Håll ner tangenten för att diktera.')}>
        <HotkeyChoice capturing={capturing} setCapturing={setCapturing} />
      </SettingsGroup>
      <SettingsGroup title={t('Transkribering')} description={t('Vad som händer med texten när du har dikterat.')}>
        <SettingsRow
          label={t('Infoga automatiskt')}
          description={t('Infoga text automatiskt efter transkribering')}
          control={<SettingSwitch id="auto_inject" label={t('Infoga automatiskt')} on={settings?.auto_inject === true} write={(v) => update({ auto_inject: v })} />}
        />
        <SettingsRow
          label={t('Smart läge')}
          description={smart ? t('Fenlo förstår automatiskt om du dikterar eller ger ett kommando') : t('Enbart diktering — transkriberar exakt vad du säger')}
          control={<SettingSwitch id="smart_mode_enabled" label={t('Smart läge')} on={smart} write={(v) => update({ smart_mode_enabled: v })} />}
        />
        <SettingsRow
          label={t('Ljudeffekter')}
          description={t('Spela en ton när diktering börjar och slutar')}
          control={<SettingSwitch id="sound_feedback" label={t('Ljudeffekter')} on={settings?.sound_feedback === true} write={(v) => update({ sound_feedback: v })} />}
        />
      </SettingsGroup>
      <SettingsGroup title={t('Historik')} description={t('Dikteringar sparas bara på den här datorn.')}>
        <SettingsRow
          id="retention"
          label={t('Spara historik')}
          description={t('Ta automatiskt bort dikteringar äldre än vald tid. Högst 10 000 sparas.')}
          control={<Retention />}
        />
        <SettingsRow
          label={t('Rensa dikteringshistorik')}
          description={t('{{count}} sparade dikteringar på den här datorn', { count: history.entries.length })}
          control={<ClearHistory />}
        />
      </SettingsGroup>
    </>
  );
}
