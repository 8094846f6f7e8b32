import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useQueryClient } from '@tanstack/react-query';
import { Button, Text, Title } from '@mantine/core';
import { DEFAULT_HOTKEY, hotkeyLabel } from '../common/platform';
import { useNotify } from '../app/notifier';
import { k } from '../i18n/key';
import { translateWithElements } from '../i18n/elements';
import { useServices } from '../app/services';
import { SETTINGS_KEY, useSettings, type SettingsValues } from '../settings/store';
import { captureHotkey } from '../settings/captureHotkey';
import { DictationLevelMeter } from '../dictation/DictationLevelMeter';
import { clearProgress } from './progress';
import { useStepProgress } from './useStepProgress';
import { isHeldKey, KeyCap, ReadyStep, StepArea, StepButton, StepFrame } from './steps';

export const DICTATION_STEPS = ['hotkey-select', 'try-it', 'ready'] as const;

export const HOTKEY_PRESETS = [
  { value: 'ctrl_win', caps: 'Ctrl Win', recommended: true },
  { value: 'CommandOrControl+Shift+Space', caps: 'Ctrl Shift Space', recommended: false },
] as const;
const isPreset = (hotkey: string) => HOTKEY_PRESETS.some((p) => p.value === hotkey);

const REGISTER_FAILED = k('Kunde inte registrera kortkommandot. Prova ett annat.');
const NEEDS_MODIFIER = k('Genvägen måste innehålla en modifierare (Ctrl, Alt, Shift eller Win)');

const STATUS_POLL_MS = 250;
const LEVEL_POLL_MS = 50;

function HotkeyStep({ chosen, onChosen, onNext, onClose }: { chosen: string; onChosen: (hotkey: string) => void; onNext: () => void; onClose: () => void }) {
  const { t } = useTranslation();
  const { bridge, win } = useServices();
  const notify = useNotify();
  const [capturing, setCapturing] = useState(false);

  const choose = async (hotkey: string) => {
    try {
      await bridge.invoke('update_hotkey', { newHotkey: hotkey });
      onChosen(hotkey);
    } catch (e) {
      console.warn('[settings] update_hotkey failed:', e);
      notify(t(REGISTER_FAILED), { severity: 'error' });
    }
  };
  const chooseRef = useRef(choose);
  chooseRef.current = choose;

  useEffect(() => {
    if (!capturing) return;
    return captureHotkey(win, {
      onCapture: (hotkey) => {
        setCapturing(false);
        void chooseRef.current(hotkey);
      },
      onCancel: () => setCapturing(false),
      onInvalid: (reason) => notify(t(reason === 'key' ? REGISTER_FAILED : NEEDS_MODIFIER), { severity: 'error' }),
    });
  }, [capturing, win, notify, t]);

  const customSelected = capturing || (chosen !== '' && !isPreset(chosen));
  const customCap = capturing ? '…' : !isPreset(chosen) && chosen !== '' ? hotkeyLabel(chosen).symbol : '+';
  return (
    <StepFrame onClose={onClose} closeLabel={t('Stäng')}>
      <div className="onboarding-step" data-step="hotkey-select">
        <Title order={1} size="h2">
          {t('Välj din knapp')}
        </Title>
        <Text c="dimmed">{t('Håll inne knappen och prata för att diktera. Du kan ändra den senare i inställningarna.')}</Text>
        <div className="hotkey-options" role="radiogroup" aria-label={t('Välj din knapp')}>
          {HOTKEY_PRESETS.map((preset) => {
            const selected = !customSelected && chosen === preset.value;
            return (
              <button
                key={preset.value}
                type="button"
                role="radio"
                aria-checked={selected}
                className="hotkey-option"
                data-hotkey={preset.value}
                onClick={() => {
                  setCapturing(false);
                  void choose(preset.value);
                }}
              >
                <kbd className="key-cap hotkey-option-cap">{preset.caps}</kbd>
                <span className="hotkey-option-text">{hotkeyLabel(preset.value).label}</span>
                {preset.recommended && <span className="hotkey-option-badge">{t('Rekommenderad')}</span>}
              </button>
            );
          })}
          <button type="button" role="radio" aria-checked={customSelected} className="hotkey-option" data-hotkey="custom" onClick={() => setCapturing((c) => !c)}>
            <kbd className="key-cap hotkey-option-cap">{customCap}</kbd>
            <span className="hotkey-option-text">
              {t('Anpassad')}
              <Text component="span" size="sm" c="dimmed" className="hotkey-option-description">
                {capturing ? t('Tryck din kombination… (Esc avbryter)') : t('Spela in egen kombination')}
              </Text>
            </span>
          </button>
        </div>
        <StepButton onClick={onNext}>{t('Fortsätt')}</StepButton>
      </div>
    </StepFrame>
  );
}

type DictationState = 'idle' | 'listening' | 'transcribing' | 'processing' | 'inserting';

/**
 * Remembers the automatic insertion as it was and turns it off for as long as `active` holds, so
 * a dictation tried here is not typed into another application; puts the remembered value back
 * afterwards. The cached settings are read at the moment the step opens, before its own write.
 */
export function useAutoInjectPaused(update: (partial: SettingsValues) => Promise<unknown>): void {
  const queryClient = useQueryClient();
  useEffect(() => {
    const before = queryClient.getQueryData<SettingsValues>(SETTINGS_KEY)?.auto_inject;
    // The core's default is on; a cache without the key can only be the fallback, which says on.
    const remembered = typeof before === 'boolean' ? before : true;
    update({ auto_inject: false }).catch((e) => console.warn('[settings] pausing auto_inject failed:', e));
    return () => {
      update({ auto_inject: remembered }).catch((e) => console.warn('[settings] restoring auto_inject failed:', e));
    };
  }, [queryClient, update]);
}

function TryItStep({ hotkey, onNext, onClose }: { hotkey: string; onNext: () => void; onClose: () => void }) {
  const { t } = useTranslation();
  const { bridge, clock } = useServices();
  const { update } = useSettings();
  const [listening, setListening] = useState(false);
  const [live, setLive] = useState('');
  const [result, setResult] = useState('');
  const [level, setLevel] = useState(0);
  const listeningRef = useRef(false);
  listeningRef.current = listening;

  useAutoInjectPaused(update);

  useEffect(() => {
    const offComplete = bridge.subscribeWhileOpen(
      'dictation-complete',
      (payload) => {
        setListening(false);
        setLive('');
        setResult(typeof payload?.text === 'string' ? payload.text : '');
      },
      '[onboarding] listen failed:',
    );
    const offError = bridge.subscribeWhileOpen(
      'dictation-error',
      () => {
        setListening(false);
        setLive('');
      },
      '[onboarding] listen failed:',
    );
    return () => {
      offComplete();
      offError();
    };
  }, [bridge]);

  useEffect(() => {
    let live = true;
    const poll = async () => {
      try {
        const status = await bridge.invoke('get_dictation_status', {});
        if (!live) return;
        const state: DictationState | undefined = status?.state;
        if (state === 'listening') {
          if (!listeningRef.current) {
            setListening(true);
            setResult('');
            setLive('');
          }
          const partial = await bridge.invoke('get_dictation_partial', {}).catch(() => null);
          if (live && typeof partial === 'string' && partial !== '') setLive(partial);
        } else if (state === 'transcribing' || state === 'processing') setListening(true);
        else if (state === 'idle' && listeningRef.current) {
          setListening(false);
          setLive('');
        }
      } catch {
        // A failed status read is skipped; the next tick asks again.
      }
    };
    const timer = clock.setInterval(() => void poll(), STATUS_POLL_MS);
    return () => {
      live = false;
      clock.clearInterval(timer);
    };
  }, [bridge, clock]);

  useEffect(() => {
    if (!listening) {
      setLevel(0);
      return;
    }
    let live = true;
    const timer = clock.setInterval(() => {
      bridge.invoke('get_audio_level', {}).then(
        (answer) => live && setLevel(typeof answer?.level === 'number' ? answer.level : 0),
        () => {},
      );
    }, LEVEL_POLL_MS);
    return () => {
      live = false;
      clock.clearInterval(timer);
    };
  }, [listening, bridge, clock]);

  // Leaving the step during a dictation ends it.
  useEffect(
    () => () => {
      if (listeningRef.current) void bridge.invoke('cancel_dictation', {}).catch(() => {});
    },
    [bridge],
  );

  const instruction = isHeldKey(hotkey)
    ? 'Håll inne <key>{{hotkey}}</key> medan du pratar. Släpp för att se texten.'
    : 'Tryck på <key>{{hotkey}}</key> och säg något. Tryck igen för att se texten.';
  return (
    <StepFrame onClose={onClose} closeLabel={t('Stäng')}>
      <div className="onboarding-step" data-step="try-it" data-listening={listening || undefined}>
        <Title order={1} size="h2">
          {t('Prova själv')}
        </Title>
        <Text c="dimmed">{translateWithElements(t, instruction, { hotkey: hotkeyLabel(hotkey).label }, { key: <KeyCap /> })}</Text>
        <div className="try-it-result" aria-live="polite">
          <DictationLevelMeter level={listening ? level : 0} color="var(--fenlo-accent)" />
          <p className={result || live ? 'try-it-text' : 'try-it-text placeholder'}>{result || live || t('Din dikterade text dyker upp här…')}</p>
        </div>
        <div className="onboarding-actions">
          <Button variant="subtle" radius="xl" onClick={onNext}>
            {t('Hoppa över')}
          </Button>
          <StepButton onClick={onNext}>{t('Fortsätt')}</StepButton>
        </div>
      </div>
    </StepFrame>
  );
}

/** Choosing the dictation key, trying it, done: resumed at its stored step. */
export function DictationSetup({ onComplete, onClose }: { onComplete: () => void; onClose: () => void }) {
  const { storage } = useServices();
  const { settings, update } = useSettings();
  const { step, next } = useStepProgress(storage, 'dictation', DICTATION_STEPS.length, () => {
    clearProgress(storage);
    update({ dictation_onboarding_completed: true }).catch((e) => console.warn('[settings] saving the dictation setup failed:', e));
    onComplete();
  });
  const [chosenHere, setChosenHere] = useState<string | null>(null);
  const chosen = chosenHere ?? (typeof settings?.hotkey === 'string' && settings.hotkey !== '' ? settings.hotkey : DEFAULT_HOTKEY);

  const close = () => {
    clearProgress(storage);
    onClose();
  };
  const id = DICTATION_STEPS[step]!;
  return (
    <div className="onboarding" data-page="dictaphone-setup" data-flow="dictation">
      <StepArea key={id}>
        {id === 'hotkey-select' && <HotkeyStep chosen={chosen} onChosen={setChosenHere} onNext={next} onClose={close} />}
        {id === 'try-it' && <TryItStep hotkey={chosen} onNext={next} onClose={close} />}
        {id === 'ready' && <ReadyStep hotkey={chosen} onDone={next} onClose={close} />}
      </StepArea>
    </div>
  );
}
