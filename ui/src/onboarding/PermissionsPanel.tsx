import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button, Text, Title } from '@mantine/core';
import { Icon } from '../common/Icon';
import { isWindows } from '../common/platform';
import { k } from '../i18n/key';
import { useServices } from '../app/services';
import { useChangeAccount } from '../session/accountChange';
import { permissionKind, usePermissions, type PermissionKind } from './permissions';
import './onboarding.css';

export interface PermissionItem {
  key: PermissionKind;
  label: string;
  required: boolean;
}

export interface PermissionSection {
  title: string;
  description?: string;
  permissions: PermissionItem[];
}

const DEFAULT_SECTIONS: PermissionSection[] = [
  {
    title: k('Låt Fenlo transkribera dina möten'),
    description: k('Fenlo skriver ner allt som sägs i dina möten via datorns ljud. Du behöver inte bjuda in en bot.'),
    permissions: [
      { key: 'microphone', label: k('Transkribera din röst'), required: true },
      { key: 'screen', label: k('Transkribera andra deltagare'), required: true },
    ],
  },
  {
    title: k('Och diktera direkt i andra appar'),
    description: k('Fenlo lyssnar när du trycker på ditt kortkommando och skriver in texten där markören står. I Mail, Slack, eller var du än är.'),
    permissions: [{ key: 'accessibility', label: k('Skriva i andra appar'), required: false }],
  },
];

/** Texts of each kind's row: its enable button, its settings button and the manual hint. */
const KIND_TEXTS: Record<PermissionKind, { enable: string; settings: string; hint: string }> = {
  microphone: {
    enable: k('Aktivera mikrofon'),
    settings: k('Öppna inställningar'),
    hint: k('Slå på mikrofonåtkomst för skrivbordsappar i Inställningar → Sekretess och säkerhet → Mikrofon'),
  },
  // Never shown on Windows, where both count as granted.
  screen: { enable: k('Tillåt'), settings: k('Öppna inställningar'), hint: k('Öppna inställningar') },
  accessibility: { enable: k('Tillåt'), settings: k('Öppna inställningar'), hint: k('Öppna inställningar') },
};

/** On Windows only the microphone rows are real; a section left without rows is dropped. */
export function visibleSections(sections: PermissionSection[]): PermissionSection[] {
  if (!isWindows()) return sections;
  return sections
    .map((s) => ({ ...s, permissions: s.permissions.filter((p) => p.key === 'microphone') }))
    .filter((s) => s.permissions.length > 0);
}

/** "Check again" and "Restart Fenlo", for a permission granted in the system's settings meanwhile. */
export function PermissionsHelp({ onRefresh, disabled = false }: { onRefresh: () => Promise<unknown>; disabled?: boolean }) {
  const { t } = useTranslation();
  const { bridge } = useServices();
  const [running, setRunning] = useState<'refresh' | 'restart' | null>(null);
  const checkAgain = async () => {
    setRunning('refresh');
    try {
      await onRefresh();
    } catch (e) {
      console.warn('[permissions] refresh failed:', e);
    } finally {
      setRunning(null);
    }
  };
  const restart = async () => {
    setRunning('restart');
    try {
      // Answers only if the restart was refused; otherwise the application goes away meanwhile.
      await bridge.invoke('restart_app', {});
    } catch (e) {
      console.warn('[permissions] restart failed:', e);
      setRunning(null);
    }
  };
  return (
    <div className="permissions-help" data-part="permissions-help">
      <Text size="sm" c="dimmed">
        {t('Om du redan har tillåtit mikrofonen i Inställningar kan du behöva starta om Fenlo. Det räcker inte att stänga fönstret.')}
      </Text>
      <div className="permissions-help-actions">
        <Button variant="default" radius="xl" size="sm" loading={running === 'refresh'} disabled={disabled || running === 'restart'} onClick={() => void checkAgain()}>
          {t('Kontrollera igen')}
        </Button>
        <Button variant="default" radius="xl" size="sm" loading={running === 'restart'} disabled={disabled || running === 'refresh'} onClick={() => void restart()}>
          {t('Starta om Fenlo')}
        </Button>
      </div>
    </div>
  );
}

function PermissionRow({ item, attempted, busy, anyBusy, onEnable }: {
  item: PermissionItem;
  attempted: boolean;
  busy: boolean;
  anyBusy: boolean;
  onEnable: () => void;
}) {
  const { t } = useTranslation();
  const permissions = usePermissions();
  const kind = permissionKind(permissions, item.key);
  const texts = KIND_TEXTS[item.key];
  const manual = !kind.granted && (kind.denied || attempted || kind.request === null);
  return (
    <div className="permission-row" data-permission={item.key} data-state={kind.granted ? 'granted' : manual ? 'manual' : 'ask'}>
      <div className="permission-row-main">
        <Text fw={500}>{t(item.label)}</Text>
        {kind.granted ? (
          <span className="permission-granted">
            <Icon name="check_circle" filled size={22} label={t('Godkänd')} />
          </span>
        ) : manual ? (
          <span className="permission-chip">{t('Åtgärd krävs')}</span>
        ) : (
          <Button size="xs" radius="xl" loading={busy} disabled={anyBusy} onClick={onEnable}>
            {t(texts.enable)}
          </Button>
        )}
      </div>
      {manual && (
        <div className="permission-hint">
          <Icon name="info" size={18} />
          <Text size="sm" c="dimmed">
            {t(texts.hint)}
          </Text>
          <Button size="xs" variant="default" radius="xl" disabled={anyBusy} onClick={() => permissions.openSettings(item.key)}>
            {t(texts.settings)}
          </Button>
        </div>
      )}
    </div>
  );
}

/** The permission list with its Continue button; the default sections unless others are given. */
export function PermissionsPanel(props: {
  title?: string;
  description?: string;
  permissions?: PermissionItem[];
  sections?: PermissionSection[];
  onContinue: () => void;
  continueLabel?: string;
  onSignOut?: () => void;
}) {
  const { t } = useTranslation();
  const permissions = usePermissions();
  const [attempted, setAttempted] = useState<Set<PermissionKind>>(new Set());
  const [busy, setBusy] = useState<PermissionKind | null>(null);
  const given = props.sections ?? (props.permissions ? [{ title: props.title ?? '', description: props.description, permissions: props.permissions }] : DEFAULT_SECTIONS);
  const sections = visibleSections(given);
  const required = sections.flatMap((s) => s.permissions).filter((p) => p.required);
  const allGranted = required.every((p) => permissionKind(permissions, p.key).granted);

  const enable = async (key: PermissionKind) => {
    const request = permissionKind(permissions, key).request;
    if (!request) {
      setAttempted((s) => new Set(s).add(key));
      return;
    }
    setBusy(key);
    try {
      if (!(await request())) setAttempted((s) => new Set(s).add(key));
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="permissions-panel" data-part="permissions-panel">
      <Text className="permissions-overline" size="xs" fw={600} c="dimmed">
        {t('BEHÖRIGHETER')}
      </Text>
      {sections.map((section, i) => (
        <section key={i} className="permissions-section">
          {section.title && (
            <Title order={2} size="h4">
              {t(section.title)}
            </Title>
          )}
          {section.description && (
            <Text size="sm" c="dimmed">
              {t(section.description)}
            </Text>
          )}
          <div className="permissions-rows">
            {section.permissions.map((item, j) => (
              <div key={item.key} className={j > 0 ? 'permission-divided' : undefined}>
                <PermissionRow item={item} attempted={attempted.has(item.key)} busy={busy === item.key} anyBusy={busy !== null} onEnable={() => void enable(item.key)} />
              </div>
            ))}
          </div>
        </section>
      ))}
      {permissions.loaded && !allGranted && <PermissionsHelp onRefresh={permissions.refresh} disabled={busy !== null} />}
      <div className="permissions-actions">
        {props.onSignOut && (
          <Button variant="subtle" radius="xl" onClick={props.onSignOut}>
            {t('Logga ut')}
          </Button>
        )}
        <Button radius="xl" className="permissions-continue" disabled={!allGranted} rightSection={<Icon name="arrow_forward" size={18} />} onClick={props.onContinue}>
          {props.continueLabel ?? t('Fortsätt')}
        </Button>
      </div>
    </div>
  );
}

/** Shown to a signed-in user instead of the application while the microphone is not allowed. */
export function PermissionsScreen({ onContinue }: { onContinue: () => void }) {
  const changeAccount = useChangeAccount();
  return (
    <div className="permissions-screen" data-page="permissions">
      <div className="permissions-screen-card">
        <PermissionsPanel onContinue={onContinue} onSignOut={() => void changeAccount()} />
      </div>
    </div>
  );
}
