import { useEffect, useState, type ReactNode } from 'react';
import { ActionIcon, Button, Tooltip } from '@mantine/core';
import { BrandMark, Icon } from '../common/Icon';
import { NavLink, Outlet, useLocation, useMatch, useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { PageEvents, StorageKeys, readStorage, writeStorage } from '../session/keys';
import { appLinks } from '../session/instances';
import { useAuth } from '../session/AuthProvider';
import { useChangeAccount } from '../session/accountChange';
import { decodeToken } from '../session/jwt';
import { useServices } from './services';
import { HelpMenu, usePageActiveTime } from './seams';
import { useOnline } from './useOnline';
import { openExternal } from '../common/links';
import { workspaceSelector, type WorkspaceSelector } from '../session/workspaces';
import { notesEnabledFor } from '../notes/gate';

export const SIDEBAR_BREAKPOINT = 800;

/** Open when wider than the breakpoint and not hidden by the user. */
export function sidebarOpenAtStart(width: number, storage: Storage): boolean {
  return width > SIDEBAR_BREAKPOINT && readStorage(storage, StorageKeys.sidebarHidden) !== 'true';
}

function useSidebarOpen() {
  const { win, storage } = useServices();
  const [open, setOpen] = useState(() => sidebarOpenAtStart(win.innerWidth, storage));
  useEffect(() => {
    let wide = win.innerWidth > SIDEBAR_BREAKPOINT;
    const onResize = () => {
      const nowWide = win.innerWidth > SIDEBAR_BREAKPOINT;
      if (nowWide !== wide) {
        wide = nowWide;
        setOpen(sidebarOpenAtStart(win.innerWidth, storage));
      }
    };
    win.addEventListener('resize', onResize);
    return () => win.removeEventListener('resize', onResize);
  }, [win, storage]);
  const toggle = () =>
    setOpen((was) => {
      writeStorage(storage, StorageKeys.sidebarHidden, was ? 'true' : 'false');
      return !was;
    });
  return { open, toggle };
}

/** Whether the token's account and the loaded user agree and the user has notes. */
export function notesEnabled(token: string | null, user: Record<string, unknown> | null, decode: (t: string | null) => Record<string, unknown> | null): boolean {
  return notesEnabledFor(decode(token), user);
}

function TopBar({ open, toggle }: { open: boolean; toggle: () => void }) {
  const { t, i18n } = useTranslation();
  const { bridge, storage, win } = useServices();
  const online = useOnline();
  const noteMatch = useMatch('/notes/:id');
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const toggleText = open ? t('Minimera sidofält') : t('Expandera sidofält');
  const openWeb = () => {
    const base = appLinks(storage, i18n.language).webappBase;
    const path = pathname === '/notes' || pathname.startsWith('/notes/') ? pathname : '/';
    const url = `${base}${path}`;
    void openExternal(bridge, win, url);
  };
  return (
    <header className="top-bar" style={{ height: 56 }}>
      <div className="top-bar-start" style={{ width: open ? 232 : 72 }}>
        <ActionIcon variant="subtle" color="gray" size="lg" aria-label={toggleText} title={toggleText} onClick={toggle}>
          <Icon name={open ? 'left_panel_close' : 'left_panel_open'} size={22} />
        </ActionIcon>
      </div>
      {noteMatch && (
        <Button variant="subtle" color="gray" size="compact-md" leftSection={<Icon name="arrow_back" size={18} />} onClick={() => navigate('/notes')}>
          {t('Anteckningar')}
        </Button>
      )}
      <div className="top-bar-end">
        {!online && (
          <span role="img" className="offline-indicator" aria-label={t('Ingen internetanslutning')} title={t('Ingen internetanslutning')}>
            <Icon name="wifi_off" size={20} />
          </span>
        )}
        <Button variant="default" size="xs" radius="xl" fw={500} rightSection={<Icon name="open_in_new" size={16} />} onClick={openWeb}>
          {t('Öppna Fenlo i webben')}
        </Button>
      </div>
    </header>
  );
}

function NavEntry({ to, label, icon, onChoose, open }: { to: string; label: string; icon: string; onChoose?: () => void; open: boolean }) {
  const link = (
    <NavLink to={to} end={to === '/'} className="nav-entry" onClick={onChoose} aria-label={label}>
      <Icon name={icon} size={20} />
      {open && <span>{label}</span>}
    </NavLink>
  );
  return open ? link : (
    <Tooltip label={label} position="right" withArrow>
      {link}
    </Tooltip>
  );
}

function Sidebar({ open }: { open: boolean }) {
  const { t } = useTranslation();
  const { storage, win } = useServices();
  const { token, user } = useAuth();
  const { pathname } = useLocation();
  const showNotes = notesEnabled(token, user, (tk) => decodeToken(tk) as Record<string, unknown> | null);
  return (
    <nav className="sidebar" aria-label={t('Huvudmeny')} style={{ width: open ? 232 : 72 }} data-open={open}>
      <div className="brand">
        <BrandMark size={28} />
        {open && <span>Fenlo</span>}
        {open && <span className="chip">{t('Beta')}</span>}
      </div>
      <NavEntry
        to="/"
        icon="forum"
        open={open}
        label={t('Samtal')}
        onChoose={() => {
          writeStorage(storage, StorageKeys.lastMainTab, 'home');
          if (pathname === '/') win.dispatchEvent(new CustomEvent(PageEvents.scrollTop, { detail: 'dashboard' }));
        }}
      />
      <NavEntry to="/dictaphone" icon="mic" open={open} label={t('Diktering')} onChoose={() => writeStorage(storage, StorageKeys.lastMainTab, 'dictaphone')} />
      {showNotes && <NavEntry to="/notes" icon="description" open={open} label={t('Anteckningar')} />}
      {open ? <div className="section">{t('Verktyg')}</div> : <hr />}
      <NavEntry to="/snippets" icon="bolt" open={open} label={t('Snabbfraser')} />
      <AccountMenuButton open={open} />
      <HelpMenu />
    </nav>
  );
}

function OrgLogo({ url }: { url: string | null }) {
  const [failed, setFailed] = useState(false);
  if (!url || failed) return <span className="org-logo" aria-hidden="true"><Icon name="corporate_fare" size={18} /></span>;
  return <img className="org-logo" src={url} alt="" width={20} height={20} onError={() => setFailed(true)} />;
}

function WorkspaceSelectorSection({ selector, onChoose }: { selector: WorkspaceSelector; onChoose: (id: string) => void }) {
  const { t } = useTranslation();
  return (
    <li role="presentation" className="workspace-selector">
      <div className="caption">{t('Vald arbetsyta')}</div>
      <div data-workspace-current>{selector.currentName}</div>
      <ul role="group" aria-label={t('Vald arbetsyta')}>
        {selector.choices.map((c) => (
          <li key={c.id} role="menuitemradio" aria-checked={c.current} aria-label={c.name} onClick={() => onChoose(c.id)}>
            <OrgLogo url={c.logoUrl} />
            <span>{c.name}</span>
            {c.current && <Icon name="check" size={18} style={{ marginLeft: 'auto' }} />}
          </li>
        ))}
      </ul>
    </li>
  );
}

function AccountMenuButton({ open }: { open: boolean }) {
  const { t, i18n } = useTranslation();
  const { user, token } = useAuth();
  const changeAccount = useChangeAccount();
  const { bridge, storage, win } = useServices();
  const navigate = useNavigate();
  const [shown, setShown] = useState(false);
  const email = typeof user?.email === 'string' ? user.email : '';
  const links = appLinks(storage, i18n.language);
  const selector = workspaceSelector(user, decodeToken(token)?.workspace_id, (id) => links.orgLogoUrl(id));
  const openLink = (url: string) => {
    setShown(false);
    void openExternal(bridge, win, url);
  };
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setShown(false);
    };
    win.addEventListener('keydown', onKey);
    return () => win.removeEventListener('keydown', onKey);
  }, [shown, win]);
  return (
    <div className="account">
      <button type="button" aria-haspopup="menu" aria-expanded={shown} title={open ? undefined : email || t('Konto')} onClick={() => setShown((v) => !v)}>
        {email ? <span className="avatar">{email.slice(0, 1).toUpperCase()}</span> : <Icon name="account_circle" size={24} />}
        {open && <span className="email">{email}</span>}
      </button>
      {shown && (
        <ul role="menu" className="menu">
          {selector && (
            <WorkspaceSelectorSection
              selector={selector}
              onChoose={(id) => {
                setShown(false);
                if (!selector.choices.find((c) => c.id === id)?.current) void changeAccount(id);
              }}
            />
          )}
          <li role="menuitem" onClick={() => (setShown(false), navigate('/settings'))}><Icon name="settings" size={18} />{t('Inställningar')}</li>
          <li role="menuitem" onClick={() => openLink(links.workspaceMembersUrl)}><Icon name="person_add" size={18} />{t('Bjud in användare')}<Icon name="open_in_new" size={14} className="open-mark" /></li>
          <li role="menuitem" onClick={() => openLink(links.helpCenterUrl())}><Icon name="help" size={18} />{t('Hjälp')}<Icon name="open_in_new" size={14} className="open-mark" /></li>
          <li role="menuitem" onClick={() => openLink(links.mobileAppUrl)}><Icon name="smartphone" size={18} />{t('Skaffa mobilappen')}<Icon name="open_in_new" size={14} className="open-mark" /></li>
          <li
            role="menuitem"
            onClick={() => {
              setShown(false);
              void changeAccount(null);
            }}
          >
            <Icon name="logout" size={18} />
            {t('Logga ut')}
          </li>
        </ul>
      )}
    </div>
  );
}

/** The layout with the sidebar: top bar above the sidebar and the page. */
export function SidebarLayout() {
  const { open, toggle } = useSidebarOpen();
  usePageActiveTime(useLocation().pathname);
  return (
    <div className="layout-sidebar">
      <TopBar open={open} toggle={toggle} />
      <div className="layout-row">
        <Sidebar open={open} />
        <main className="page fenlo-thin-scroll">
          <Outlet />
        </main>
      </div>
    </div>
  );
}

export function FullWidthLayout({ children }: { children?: ReactNode }) {
  usePageActiveTime(useLocation().pathname);
  return <main className="page page-full fenlo-thin-scroll">{children ?? <Outlet />}</main>;
}
