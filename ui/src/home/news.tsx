/** The help menu, the release card and the news dialog, fed by the changelog feed. */
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useQuery } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { ActionIcon, Button, Menu, Modal, Tooltip, UnstyledButton } from '@mantine/core';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { Icon } from '../common/Icon';
import { openExternal } from '../common/links';
import { useServices } from '../app/services';
import { useAuth } from '../session/AuthProvider';
import { appLinks } from '../session/instances';
import { CHANGELOG_FEED_KEY, FEED_FRESH_MS, FEED_KEPT_MS, cardEntry, linkTreatment, readFeed, webAddress, type NewsEntry } from './changelog';

/** The feed, empty until loaded and when it cannot be read. */
export function useChangelogFeed(): NewsEntry[] {
  const { bridge, storage } = useServices();
  const { i18n } = useTranslation();
  const url = appLinks(storage, i18n.language).changelogFeedUrl;
  const query = useQuery({
    queryKey: CHANGELOG_FEED_KEY,
    queryFn: () => readFeed(bridge, url),
    staleTime: FEED_FRESH_MS,
    gcTime: FEED_KEPT_MS,
    retry: 1,
    refetchOnWindowFocus: false,
  });
  return query.data ?? [];
}

function entryDate(e: NewsEntry, locale: string): string {
  return e.date ?? new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(e.publishedMs);
}

function NewsBody({ body }: { body: string }) {
  const { bridge, win, storage } = useServices();
  const { i18n } = useTranslation();
  const webapp = appLinks(storage, i18n.language).webappBase;
  const components: Components = {
    a: ({ href, children }) => {
      const how = linkTreatment(href, webapp);
      if (how === 'drop') return null;
      if (how === 'text') return <>{children}</>;
      return (
        <a
          href={href}
          onClick={(e) => {
            e.preventDefault();
            void openExternal(bridge, win, href!, '[changelog] open link failed:');
          }}
        >
          {children}
        </a>
      );
    },
    img: ({ src, alt }) => {
      const address = webAddress(src);
      return address ? <img src={address} alt={alt ?? ''} loading="lazy" /> : null;
    },
    li: ({ children }) => (
      <li className="news-check">
        <Icon name="check" size={16} />
        <span>{children}</span>
      </li>
    ),
  };
  // Raw HTML in the body is never passed through: react-markdown shows it as text unless told otherwise.
  return (
    <div className="news-body">
      <Markdown remarkPlugins={[remarkGfm]} components={components} urlTransform={(u) => u}>
        {body}
      </Markdown>
    </div>
  );
}

export function NewsDialog({ open, entry, onClose }: { open: boolean; entry: NewsEntry | null; onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const entries = useChangelogFeed();
  const [shown, setShown] = useState<NewsEntry | null>(entry);
  useEffect(() => {
    if (open) setShown(entry);
  }, [open, entry]);
  return (
    <Modal opened={open} onClose={onClose} lockScroll={false} withCloseButton={false} size="lg" zIndex={400} transitionProps={{ duration: 0 }} centered>
      <div className="news-dialog" data-page={shown ? 'entry' : 'list'}>
        <div className="news-head">
          {shown ? (
            <Button variant="subtle" size="compact-sm" leftSection={<Icon name="arrow_back" size={16} />} onClick={() => setShown(null)}>
              {t('Alla nyheter')}
            </Button>
          ) : (
            <h2>{t('Nyheter')}</h2>
          )}
          <ActionIcon variant="subtle" color="gray" aria-label={t('Stäng')} onClick={onClose}>
            <Icon name="close" size={18} />
          </ActionIcon>
        </div>
        {shown ? (
          <article className="news-entry">
            {shown.hero ? <img className="news-hero" src={shown.hero} alt="" /> : <div className="news-hero placeholder"><Icon name="campaign" size={40} /></div>}
            <h2>{shown.title}</h2>
            <NewsBody body={shown.body} />
          </article>
        ) : (
          <ol className="news-timeline">
            {entries.map((e) => (
              <li key={e.slug}>
                <UnstyledButton onClick={() => setShown(e)}>
                  <span className="news-date">{entryDate(e, i18n.language)}</span>
                  <span className="news-dot" aria-hidden />
                  <span className="news-title">{e.title}</span>
                  {e.description && <span className="news-description">{e.description}</span>}
                </UnstyledButton>
              </li>
            ))}
          </ol>
        )}
      </div>
    </Modal>
  );
}

/** The card at the bottom of the home page offering the newest news entry once. */
export function ReleaseCard() {
  const { t } = useTranslation();
  const { analytics, api } = useServices();
  const auth = useAuth();
  const entries = useChangelogFeed();
  const entry = cardEntry(entries, auth.user);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [dialog, setDialog] = useState<NewsEntry | null>(null);
  const shownSlugs = useRef(new Set<string>());
  const visible = entry !== null && entry.slug !== dismissed;
  useEffect(() => {
    if (!visible || shownSlugs.current.has(entry.slug)) return;
    shownSlugs.current.add(entry.slug);
    analytics.track('release_card_shown', { slug: entry.slug });
  }, [visible, entry, analytics]);

  const dismiss = (e: NewsEntry) => {
    setDismissed(e.slug);
    const previous = auth.user?.changelog_card_dismissed_at;
    auth.updateUser({ changelog_card_dismissed_at: e.publishedAt });
    api
      .apiPatch('/user/changelog/state', { card_dismissed: e.publishedAt })
      .then(() => auth.fetchUser())
      .catch((err) => {
        console.warn('[changelog] card dismissal failed:', err);
        auth.updateUser({ changelog_card_dismissed_at: previous ?? null });
        setDismissed((s) => (s === e.slug ? null : s));
      });
  };
  const read = (e: NewsEntry) => {
    analytics.track('release_card_read', { slug: e.slug });
    setDialog(e);
    dismiss(e);
  };
  return (
    <>
      {visible && (
        <div
          className="release-card"
          role="button"
          tabIndex={0}
          onClick={() => read(entry)}
          onKeyDown={(ev) => {
            if (ev.key === 'Enter') read(entry);
          }}
        >
          <div className="release-card-text">
            <strong>{entry.title}</strong>
            {entry.description && <span>{entry.description}</span>}
            <a
              href="#"
              onClick={(ev) => {
                ev.preventDefault();
                ev.stopPropagation();
                read(entry);
              }}
            >
              {t('Läs mer')}
            </a>
          </div>
          <ActionIcon
            variant="subtle"
            color="gray"
            size="sm"
            aria-label={t('Stäng')}
            onClick={(ev) => {
              ev.stopPropagation();
              analytics.track('release_card_dismissed', { slug: entry.slug });
              dismiss(entry);
            }}
          >
            <Icon name="close" size={16} />
          </ActionIcon>
        </div>
      )}
      <NewsDialog open={dialog !== null} entry={dialog} onClose={() => setDialog(null)} />
    </>
  );
}

const HELP_LINKS = [
  { key: 'Hjälpcenter', icon: 'help', event: 'help_center_clicked', url: (l: ReturnType<typeof appLinks>) => l.helpCenterUrl() },
  { key: 'Driftstatus', icon: 'monitor_heart', event: 'status_page_clicked', url: (l: ReturnType<typeof appLinks>) => l.statusPageUrl },
  { key: 'Skaffa mobilappen', icon: 'smartphone', event: 'mobile_app_clicked', url: (l: ReturnType<typeof appLinks>) => l.mobileAppUrl },
  { key: 'Slack-community', icon: 'forum', event: 'slack_community_clicked', url: (l: ReturnType<typeof appLinks>) => l.slackCommunityUrl },
  { key: 'Användarvillkor', icon: 'gavel', event: 'terms_clicked', url: (l: ReturnType<typeof appLinks>) => l.termsUrl },
  { key: 'Integritetspolicy', icon: 'shield', event: 'privacy_policy_clicked', url: (l: ReturnType<typeof appLinks>) => l.privacyUrl },
] as const;

/** The help button: compact (an icon with a tooltip) in the sidebar, labelled in the settings. */
export function HelpMenu({ labelled = false }: { labelled?: boolean }) {
  const { t, i18n } = useTranslation();
  const { analytics, bridge, win, storage } = useServices();
  const entries = useChangelogFeed();
  const [dialog, setDialog] = useState<{ entry: NewsEntry | null } | null>(null);
  const links = appLinks(storage, i18n.language);
  const label = t('Hjälp');
  const button: ReactNode = labelled ? (
    <Button variant="subtle" color="gray" leftSection={<Icon name="help" size={20} />}>
      {label}
    </Button>
  ) : (
    <ActionIcon variant="subtle" color="gray" size="lg" aria-label={label}>
      <Icon name="help" size={22} />
    </ActionIcon>
  );
  return (
    <div className="help-menu">
      <Menu position="top-start" withinPortal>
        <Menu.Target>{labelled ? button : <Tooltip label={label} position="right">{button}</Tooltip>}</Menu.Target>
        <Menu.Dropdown>
          {HELP_LINKS.map((l) => (
            <Menu.Item
              key={l.key}
              leftSection={<Icon name={l.icon} size={18} />}
              onClick={() => {
                analytics.track(l.event);
                void openExternal(bridge, win, l.url(links));
              }}
            >
              {t(l.key)}
            </Menu.Item>
          ))}
          <Menu.Divider />
          <Menu.Label>{t('Nyheter')}</Menu.Label>
          {entries.slice(0, 2).map((e) => (
            <Menu.Item key={e.slug} onClick={() => setDialog({ entry: e })}>
              <span className="news-date">{entryDate(e, i18n.language)}</span> {e.title}
            </Menu.Item>
          ))}
          <Menu.Item onClick={() => setDialog({ entry: null })}>{t('Alla nyheter')}</Menu.Item>
        </Menu.Dropdown>
      </Menu>
      <NewsDialog open={dialog !== null} entry={dialog?.entry ?? null} onClose={() => setDialog(null)} />
    </div>
  );
}
