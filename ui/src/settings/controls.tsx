import type { ReactNode } from 'react';
import { Switch, Text, Title } from '@mantine/core';

/** A titled group of rows inside a section. */
export function SettingsGroup({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="settings-group" aria-label={title}>
      <Title order={2} className="settings-group-title">
        {title}
      </Title>
      {description && (
        <Text size="sm" c="dimmed" className="settings-group-description">
          {description}
        </Text>
      )}
      <div className="settings-group-rows">{children}</div>
    </section>
  );
}

/** One setting: its label and description at the left, its control at the right. */
export function SettingsRow({ label, description, control, id }: { label: string; description?: ReactNode; control: ReactNode; id?: string }) {
  return (
    <div className="settings-row" data-setting={id}>
      <div className="settings-row-text">
        <Text fw={500} size="sm" id={id ? `setting-${id}` : undefined}>
          {label}
        </Text>
        {description && (
          <Text size="xs" c="dimmed">
            {description}
          </Text>
        )}
      </div>
      <div className="settings-row-control">{control}</div>
    </div>
  );
}

/** A settings write whose refusal the cache has already undone: the page shows nothing more. */
export function quietly(write: Promise<unknown>, log = '[settings] update failed:'): void {
  write.catch((e: unknown) => console.warn(log, e));
}

/** A switch that writes one setting; the cached copy shows the change at once and undoes a refusal. */
export function SettingSwitch({ id, on, write, label }: { id: string; on: boolean; write(on: boolean): Promise<unknown>; label: string }) {
  return <Switch aria-label={label} data-switch={id} checked={on} onChange={(e) => quietly(write(e.currentTarget.checked))} />;
}
