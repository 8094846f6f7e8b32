import { useState } from 'react';
import { Text, Title, UnstyledButton } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { useServices } from '../app/services';
import { HelpMenu } from '../app/seams';
import { Icon } from '../common/Icon';
import { openExternal } from '../common/links';
import { appLinks } from '../session/instances';
import { AboutSection } from './AboutSection';
import { ConversationsSection } from './ConversationsSection';
import { DictationSection } from './DictationSection';
import { GeneralSection } from './GeneralSection';
import { IgnoredAppsSection } from './IgnoredAppsSection';
import { RecordingsSection } from './RecordingsSection';
import { NAV_GROUPS, sectionInfo, sectionOf, type SectionId } from './sections';
import { useSettings } from './store';
// The component library's styles for the controls only this page uses.
import '@mantine/core/styles/Switch.css';
import '@mantine/core/styles/Checkbox.css';
import '@mantine/core/styles/Badge.css';
import './settings.css';

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

function Navigation({ active, choose, close }: { active: SectionId; choose(id: SectionId): void; close(): void }) {
  const { t, i18n } = useTranslation();
  const { bridge, storage, win } = useServices();
  const webSettingsUrl = appLinks(storage, i18n.language).webSettingsUrl;
  return (
    <aside className="settings-nav" style={{ width: 232 }}>
      <UnstyledButton className="settings-back" onClick={close}>
        <Icon name="arrow_back" size={18} />
        <span>{t('Tillbaka till Fenlo')}</span>
      </UnstyledButton>
      <nav aria-label={t('Inställningar')} className="settings-nav-groups">
        {NAV_GROUPS.map((group) => (
          <div key={group.label} className="settings-nav-group">
            <Text size="xs" c="dimmed" className="settings-nav-group-label">
              {t(group.label)}
            </Text>
            {group.sections.map((id) => {
              const info = sectionInfo(id);
              return (
                <UnstyledButton
                  key={id}
                  className="settings-nav-entry"
                  data-section={id}
                  aria-current={active === id ? 'page' : undefined}
                  onClick={() => choose(id)}
                >
                  <Icon name={info.icon} size={18} />
                  <span>{t(info.navLabel ?? info.title)}</span>
                </UnstyledButton>
              );
            })}
          </div>
        ))}
      </nav>
      <div className="settings-nav-foot">
        <HelpMenu labelled />
        <UnstyledButton
          className="settings-more"
          onClick={() => void openExternal(bridge, win, webSettingsUrl).catch(() => {})}
        >
          <span className="settings-more-title">{t('Fler inställningar')}</span>
          <span className="settings-more-caption">
            {t('Hantera ditt konto på')} <u>{hostOf(webSettingsUrl)}</u>
          </span>
        </UnstyledButton>
      </div>
    </aside>
  );
}

/** The settings page: section navigation at the left, the chosen section at the right. */
export function SettingsPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [search, setSearch] = useSearchParams();
  const { settings } = useSettings();
  const [capturing, setCapturing] = useState(false);
  const active = sectionOf(search.get('section'));

  const choose = (id: SectionId) => {
    setCapturing(false);
    // Only the section stays in the address: `autocheck` belongs to the opening that carried it.
    setSearch({ section: id });
  };
  const close = () => {
    setCapturing(false);
    navigate('/');
  };

  if (!settings) {
    return (
      <div className="centered" data-page="settings">
        <Text>{t('Laddar...')}</Text>
      </div>
    );
  }

  const info = sectionInfo(active);
  return (
    <div className="settings-page" data-page="settings" data-section={active}>
      <Navigation active={active} choose={choose} close={close} />
      <div className="settings-content fenlo-thin-scroll">
        <div className="settings-column" key={active} style={{ maxWidth: 600 }}>
          {active === 'ignored-apps' && (
            <UnstyledButton className="settings-back" onClick={() => choose('meeting')}>
              <Icon name="arrow_back" size={18} />
              <span>{t('Samtal')}</span>
            </UnstyledButton>
          )}
          <Title order={1} size="h2" className="settings-title">
            {t(info.title)}
          </Title>
          <Text size="sm" c="dimmed" className="settings-description">
            {t(info.description)}
            {info.descriptionMore ? ` ${t(info.descriptionMore)}` : ''}
          </Text>
          {active === 'general' && <GeneralSection />}
          {active === 'dictation' && <DictationSection capturing={capturing} setCapturing={setCapturing} />}
          {active === 'meeting' && <ConversationsSection openIgnoredApps={() => choose('ignored-apps')} />}
          {active === 'ignored-apps' && <IgnoredAppsSection />}
          {active === 'recordings' && <RecordingsSection />}
          {active === 'about' && <AboutSection />}
        </div>
      </div>
    </div>
  );
}
