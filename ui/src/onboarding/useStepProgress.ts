import { useState } from 'react';
import { startStep, writeProgress, type OnboardingFlow } from './progress';

/**
 * The step a flow shows, resumed from its stored step. `next` moves on and stores the step it
 * reaches, so a restart opens there; on the last step it calls `finish` instead.
 */
export function useStepProgress(storage: Storage, flow: OnboardingFlow, stepCount: number, finish: () => void): { step: number; next: () => void } {
  const [step, setStep] = useState(() => startStep(storage, flow, stepCount));
  const next = () => {
    if (step >= stepCount - 1) {
      finish();
      return;
    }
    writeProgress(storage, flow, step + 1);
    setStep(step + 1);
  };
  return { step, next };
}
