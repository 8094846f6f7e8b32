import { useEffect, useRef, useState } from 'react';
import { ActionIcon, Alert, Button, Group, Modal, Stack, Text, TextInput, UnstyledButton } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { Icon } from '../common/Icon';
import type { MeetingApplication } from '../bridge/commands.generated';
import { AppIcon } from './appDisplay';
import { chooseOneFile } from './fileDialog';
import { appsToOffer, ignoredApps } from './sections';
import { useSettings } from './store';

const SAVE_FAILED = 'Kunde inte spara ändringen. Försök igen.';
const READ_FAILED = 'Kunde inte läsa appen. Välj appens .exe-fil.';

/** The icon is asked for only once its row has been on screen. */
function LazyAppIcon({ name, size }: { name: string; size: number }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [seen, setSeen] = useState(false);
  useEffect(() => {
    const node = ref.current;
    if (seen || !node) return;
    if (typeof IntersectionObserver === 'undefined') {
      setSeen(true);
      return;
    }
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setSeen(true);
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [seen]);
  return (
    <span ref={ref} className="ignored-app-icon" style={{ width: size, height: size }}>
      {seen && <AppIcon appName={name} size={size} />}
    </span>
  );
}

function AddAppDialog(props: {
  ignored: MeetingApplication[];
  saving: boolean;
  error: string | null;
  setError(e: string | null): void;
  add(app: MeetingApplication): Promise<boolean>;
  close(): void;
}) {
  const { t, i18n } = useTranslation();
  const { bridge } = useServices();
  const [search, setSearch] = useState('');
  const apps = useQuery({
    queryKey: ['meeting-applications'],
    queryFn: () => bridge.invoke('list_meeting_applications', {}),
    staleTime: 0,
    gcTime: 0,
  });
  const offered = appsToOffer(apps.data ?? [], props.ignored, search, i18n.language);

  const addAndClose = async (app: MeetingApplication) => {
    if (await props.add(app)) setSearch('');
  };

  const chooseExe = async () => {
    props.setError(null);
    try {
      const path = await chooseOneFile(bridge, { title: t('Välj app'), filters: [{ name: t('Appar'), extensions: ['exe'] }] });
      if (path === null) return;
      const app = await bridge.invoke('get_meeting_application', { path });
      await addAndClose(app);
    } catch (e) {
      console.warn('[settings] could not read the chosen app:', e);
      props.setError(t(READ_FAILED));
    }
  };

  return (
    <Modal
      opened
      size={488}
      title={t('Lägg till app')}
      onClose={() => !props.saving && props.close()}
      closeOnEscape={!props.saving}
      closeOnClickOutside={!props.saving}
      lockScroll={false}
      className="ph-no-capture ph-mask"
      data-dialog="add-app"
    >
      <Stack gap="sm" className="ph-no-capture ph-mask">
        <TextInput
          data-autofocus
          autoFocus
          placeholder={t('Sök appar')}
          aria-label={t('Sök appar')}
          value={search}
          onChange={(e) => setSearch(e.currentTarget.value)}
          leftSection={<Icon name="search" size={18} />}
        />
        {props.error && (
          <Alert color="red" role="alert">
            {props.error}
          </Alert>
        )}
        <div className="add-app-list fenlo-thin-scroll" style={{ maxHeight: 320, overflowY: 'auto' }}>
          {apps.isError ? (
            <Group justify="space-between">
              <Text size="sm">{t('Kunde inte hämta apparna.')}</Text>
              <Button variant="subtle" size="xs" onClick={() => void apps.refetch()}>
                {t('Försök igen')}
              </Button>
            </Group>
          ) : apps.isPending ? (
            <Text size="sm" c="dimmed">
              {t('Laddar...')}
            </Text>
          ) : offered.length === 0 ? (
            <Text size="sm" c="dimmed">
              {t('Inga appar hittades.')}
            </Text>
          ) : (
            offered.map((app) => (
              <UnstyledButton
                key={app.bundle_id}
                className="add-app-row"
                data-app={app.bundle_id}
                disabled={props.saving}
                onClick={() => void addAndClose(app)}
              >
                <AppIcon appName={app.name} size={24} />
                <span className="add-app-name">{app.name}</span>
                <Icon name="add" size={18} />
              </UnstyledButton>
            ))
          )}
        </div>
        <Group justify="flex-end">
          <Button variant="default" disabled={props.saving} onClick={props.close}>
            {t('Avbryt')}
          </Button>
          <Button variant="light" disabled={props.saving} onClick={() => void chooseExe()}>
            {t('Välj .exe-fil')}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

export function IgnoredAppsSection() {
  const { t } = useTranslation();
  const { settings, update } = useSettings();
  const ignored = ignoredApps(settings?.ignored_meeting_apps);
  const [saving, setSaving] = useState(false);
  // Saving is read synchronously too: two clicks in one frame must not start two saves.
  const savingRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState(false);

  const save = async (list: MeetingApplication[]): Promise<boolean> => {
    if (savingRef.current) return false;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      await update({ ignored_meeting_apps: list });
      return true;
    } catch (e) {
      console.warn('[settings] saving the ignored apps failed:', e);
      setError(t(SAVE_FAILED));
      return false;
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const add = async (app: MeetingApplication): Promise<boolean> => {
    if (ignored.some((a) => a.bundle_id === app.bundle_id)) {
      setDialog(false);
      return true;
    }
    const ok = await save([...ignored, { bundle_id: app.bundle_id, name: app.name }]);
    if (ok) setDialog(false);
    return ok;
  };

  const closeDialog = () => {
    if (savingRef.current) return;
    setDialog(false);
    setError(null);
  };

  return (
    <Stack gap="md" className="ignored-apps ph-no-capture ph-mask" data-section-content="ignored-apps">
      <Text size="sm">{t('Välj appar där Fenlo inte ska föreslå mötesinspelning. Listan sparas bara på den här datorn.')}</Text>
      <Text size="sm" c="dimmed">
        {t('Om du ignorerar en webbläsare gäller det alla möten i den. Du kan fortfarande starta en inspelning själv.')}
      </Text>
      {error && !dialog && (
        <Alert color="red" role="alert">
          {error}
        </Alert>
      )}
      <div>
        <Button
          leftSection={<Icon name="add" size={18} />}
          disabled={saving}
          onClick={() => {
            setError(null);
            setDialog(true);
          }}
        >
          {t('Lägg till app')}
        </Button>
      </div>
      {ignored.length === 0 ? (
        <Text size="sm" c="dimmed" data-empty>
          {t('Inga appar ignoreras. Lägg till en app för att slippa inspelningsförslag från den.')}
        </Text>
      ) : (
        <ul className="ignored-app-list">
          {ignored.map((app) => (
            <li key={app.bundle_id} className="ignored-app" data-app={app.bundle_id}>
              <LazyAppIcon name={app.name} size={40} />
              <span className="ignored-app-name">{app.name}</span>
              <ActionIcon
                variant="subtle"
                color="gray"
                disabled={saving}
                aria-label={t('Sluta ignorera {{app}}', { app: app.name })}
                onClick={() => void save(ignored.filter((a) => a.bundle_id !== app.bundle_id))}
              >
                <Icon name="close" size={18} />
              </ActionIcon>
            </li>
          ))}
        </ul>
      )}
      {dialog && <AddAppDialog ignored={ignored} saving={saving} error={error} setError={setError} add={add} close={closeDialog} />}
    </Stack>
  );
}
