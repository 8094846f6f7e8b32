import { useTranslation } from 'react-i18next';
import { Text, Title } from '@mantine/core';
import { BrandMark, Icon } from '../common/Icon';
import { useServices } from '../app/services';
import { useSettings } from '../settings/store';
import { completeMeetingOnboarding } from './progress';
import { useStepProgress } from './useStepProgress';
import { PermissionStep, ReadyStep, StepArea, StepButton, StepFrame } from './steps';

export const MEETING_STEPS = ['welcome', 'meeting-info', 'permissions', 'ready'] as const;

function WelcomeStep({ onNext }: { onNext: () => void }) {
  const { t } = useTranslation();
  return (
    <StepFrame>
      <div className="onboarding-step" data-step="welcome">
        <div className="onboarding-mark">
          <BrandMark size={64} />
        </div>
        <Title order={1} size="h1">
          {t('Fokusera på mötet.')}
        </Title>
        <Text c="dimmed" size="lg">
          {t('Fenlo spelar in, transkriberar och sammanfattar dina möten. Automatiskt.')}
        </Text>
        <StepButton onClick={onNext}>{t('Kom igång')}</StepButton>
      </div>
    </StepFrame>
  );
}

/** Three tiles standing for the meeting applications a recording works with. */
function MeetingAppMarks() {
  return (
    <div className="meeting-app-marks" aria-hidden="true">
      {['#1a73e8', '#2d8cff', '#5b5fc7'].map((colour) => (
        <span key={colour} className="meeting-app-mark" style={{ background: colour }}>
          <Icon name="videocam" size={20} filled />
        </span>
      ))}
    </div>
  );
}

/** A drawn sketch of a live meeting note: recording pill, title and an empty notes field. */
function NotesSketch() {
  return (
    <div className="onboarding-sketch notes-sketch" aria-hidden="true">
      <span className="sketch-pill">
        <span className="sketch-dot" /> 12:04
      </span>
      <span className="sketch-line wide" />
      <span className="sketch-chip" />
      <span className="sketch-field" />
    </div>
  );
}

/** A drawn sketch of a meeting summary with its transcript below. */
function SummarySketch() {
  return (
    <div className="onboarding-sketch summary-sketch" aria-hidden="true">
      <span className="sketch-line wide" />
      <span className="sketch-line" />
      <span className="sketch-line" />
      <span className="sketch-quote" />
    </div>
  );
}

function MeetingInfoStep({ onNext }: { onNext: () => void }) {
  const { t } = useTranslation();
  const cards = [
    { title: t('Fungerar i alla mötesverktyg'), text: t('Google Meet, Zoom, Teams eller fysiska möten.'), art: <MeetingAppMarks /> },
    { title: t('Skriv anteckningar under mötet'), text: t('Dina anteckningar rakt in i sammanfattningen'), art: <NotesSketch /> },
    { title: t('Jobba vidare med det på webben'), text: t('Möten hamnar i din egen Fenlo-arbetsyta.'), art: <SummarySketch /> },
  ];
  return (
    <StepFrame wide>
      <div className="onboarding-step" data-step="meeting-info">
        <Title order={1} size="h2">
          {t('Dina möten, på plats')}
        </Title>
        <Text c="dimmed">{t('Tryck spela in och Fenlo lyssnar i bakgrunden.')}</Text>
        <div className="onboarding-cards">
          {cards.map((card) => (
            <div key={card.title} className="onboarding-info-card">
              <div className="onboarding-info-art">{card.art}</div>
              <Text fw={600}>{card.title}</Text>
              <Text size="sm" c="dimmed">
                {card.text}
              </Text>
            </div>
          ))}
        </div>
        <StepButton onClick={onNext}>{t('Fortsätt')}</StepButton>
      </div>
    </StepFrame>
  );
}

/**
 * The first-run flow, resumed at its stored step. Only forward: the last step completes it, and
 * the start gate moves on by itself once the completion is written.
 */
export function MeetingOnboarding({ onComplete }: { onComplete: () => void }) {
  const { storage } = useServices();
  const { update } = useSettings();
  const { step, next } = useStepProgress(storage, 'meeting', MEETING_STEPS.length, () => void completeMeetingOnboarding(storage, update).then(onComplete));
  const id = MEETING_STEPS[step]!;
  return (
    <div className="onboarding" data-page="onboarding" data-flow="meeting">
      <StepArea key={id}>
        {id === 'welcome' && <WelcomeStep onNext={next} />}
        {id === 'meeting-info' && <MeetingInfoStep onNext={next} />}
        {id === 'permissions' && <PermissionStep onNext={next} />}
        {id === 'ready' && <ReadyStep onDone={next} />}
      </StepArea>
    </div>
  );
}
