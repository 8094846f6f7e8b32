import type { SettingsValues } from '../settings/store';
import { StorageKeys, readStorage, writeStorage } from '../session/keys';

export type OnboardingFlow = 'meeting' | 'dictation';

/** The step a flow opens at: its stored step clamped into the flow, or the first. */
export function startStep(storage: Storage, flow: OnboardingFlow, stepCount: number): number {
  const raw = readStorage(storage, StorageKeys.onboardingProgress);
  if (!raw) return 0;
  try {
    const stored = JSON.parse(raw) as { flow?: unknown; step?: unknown };
    if (stored?.flow !== flow || typeof stored.step !== 'number' || !Number.isFinite(stored.step)) return 0;
    return Math.min(Math.max(0, Math.floor(stored.step)), stepCount - 1);
  } catch {
    return 0;
  }
}

export function writeProgress(storage: Storage, flow: OnboardingFlow, step: number): void {
  writeStorage(storage, StorageKeys.onboardingProgress, JSON.stringify({ flow, step }));
}

export function clearProgress(storage: Storage): void {
  writeStorage(storage, StorageKeys.onboardingProgress, null);
}

/**
 * Onboarding is done when the settings say so or this webview remembers finishing it. The local
 * flag is what counts when the settings cannot be read: their fallback says nothing about it.
 */
export function onboardingDone(settings: SettingsValues | undefined, storage: Storage): boolean {
  return settings?.onboarding_completed === true || readStorage(storage, StorageKeys.onboardingComplete) === 'true';
}

/** Marks the first-run flow done, here and in the settings; the automatic insertion stays as it is. */
export async function completeMeetingOnboarding(storage: Storage, update: (partial: SettingsValues) => Promise<unknown>): Promise<void> {
  writeStorage(storage, StorageKeys.onboardingComplete, 'true');
  clearProgress(storage);
  try {
    await update({ onboarding_completed: true });
  } catch (e) {
    console.warn('[onboarding] saving completion failed:', e);
  }
}
