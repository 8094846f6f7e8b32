import { StorageKeys, PageEvents, readStorage, writeStorage } from './keys';

// Hosts are configuration values; each may be overridden when the interface is built.
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
const pick = (name: string, fallback: string) => env[name] || fallback;

export const HostConfig = {
  helpCenter: pick('VITE_FENLO_HELP_CENTER', 'https://help.fenlo.ai'),
  publicSite: pick('VITE_FENLO_PUBLIC_SITE', 'https://www.fenlo.ai'),
  statusPage: pick('VITE_FENLO_STATUS_PAGE', 'https://status.fenlo.ai'),
  community: pick('VITE_FENLO_COMMUNITY', 'https://community.fenlo.ai'),
  /** The product news feed and its pictures: a host the core's fetch scope and the page policy admit. */
  changelogSite: pick('VITE_FENLO_CHANGELOG_SITE', 'https://www.fenlo.app'),
  /** Only users of this e-mail domain may turn developer mode on. */
  makerEmailDomain: pick('VITE_FENLO_MAKER_DOMAIN', 'fenlo.ai'),
};

export type InstanceId = 'fenlo' | 'vault' | 'staging' | 'dev';

export interface ServiceInstance {
  id: InstanceId;
  label: string;
  developerOnly: boolean;
  webBase: string;
  signInBase: string;
}

export const INSTANCES: readonly ServiceInstance[] = [
  { id: 'fenlo', label: 'Fenlo Cloud', developerOnly: false, webBase: pick('VITE_FENLO_WEB', 'https://app.fenlo.ai'), signInBase: pick('VITE_FENLO_WEB', 'https://app.fenlo.ai') },
  { id: 'vault', label: 'Fenlo Vault', developerOnly: false, webBase: pick('VITE_FENLO_VAULT_WEB', 'https://vault.fenlo.ai'), signInBase: pick('VITE_FENLO_VAULT_WEB', 'https://vault.fenlo.ai') },
  { id: 'staging', label: 'Fenlo Staging', developerOnly: true, webBase: pick('VITE_FENLO_STAGING_WEB', 'https://staging.fenlo.ai'), signInBase: pick('VITE_FENLO_STAGING_SIGNIN', 'https://auth.staging.fenlo.ai') },
  { id: 'dev', label: 'Fenlo Local', developerOnly: true, webBase: pick('VITE_FENLO_DEV_WEB', 'http://localhost:3000'), signInBase: pick('VITE_FENLO_DEV_SIGNIN', 'http://localhost:4000') },
];

export function isDeveloperMode(storage: Storage): boolean {
  return readStorage(storage, StorageKeys.developerMode) === 'true';
}

export function setDeveloperMode(storage: Storage, on: boolean, target: EventTarget = window): void {
  writeStorage(storage, StorageKeys.developerMode, on ? 'true' : 'false');
  if (!on) writeStorage(storage, StorageKeys.updateChannel, 'stable');
  target.dispatchEvent(new CustomEvent(PageEvents.developerModeChanged, { detail: on }));
}

export function updateChannel(storage: Storage): 'stable' | 'internal' {
  return isDeveloperMode(storage) && readStorage(storage, StorageKeys.updateChannel) === 'internal' ? 'internal' : 'stable';
}

/** Whether an e-mail address belongs to the maker's own domain (developer mode is allowed). */
export function isMakerEmail(email: unknown): boolean {
  if (typeof email !== 'string') return false;
  const at = email.lastIndexOf('@');
  return at > 0 && email.slice(at + 1).toLowerCase() === HostConfig.makerEmailDomain.toLowerCase();
}

export function availableInstances(storage: Storage): ServiceInstance[] {
  const dev = isDeveloperMode(storage);
  return INSTANCES.filter((i) => !i.developerOnly || dev);
}

export function selectedInstance(storage: Storage): ServiceInstance {
  const stored = readStorage(storage, StorageKeys.instance);
  const byId = INSTANCES.find((i) => i.id === stored);
  // A signed-in session keeps its instance even when developer mode has since been turned off.
  if (byId && (readStorage(storage, StorageKeys.token) || availableInstances(storage).includes(byId))) return byId;
  return INSTANCES[0]!;
}

/** Stores the choice only when the instance is available. */
export function chooseInstance(storage: Storage, id: string): boolean {
  if (!availableInstances(storage).some((i) => i.id === id)) return false;
  writeStorage(storage, StorageKeys.instance, id);
  return true;
}

const HELP_LANGUAGES = new Set(['en', 'sv', 'no', 'de', 'fr', 'es', 'nl', 'ja', 'pt-pt', 'pt-br', 'it', 'fi', 'ru', 'pl', 'tr', 'uk', 'ko', 'zh']);

function helpLanguage(language: string): string {
  const lower = language.toLowerCase();
  if (lower === 'pt-br') return 'pt-br';
  if (lower === 'pt' || lower.startsWith('pt-')) return 'pt-pt';
  return HELP_LANGUAGES.has(lower) ? lower : 'en';
}

/** The web addresses built from the selected instance and the configured hosts. */
export function appLinks(storage: Storage, language: string) {
  const inst = selectedInstance(storage);
  const web = inst.webBase;
  return {
    webappBase: web,
    signupUrl: `${web}/signup?from_app=true`,
    webSettingsUrl: `${web}/settings`,
    calendarSettingsUrl: `${web}/settings/profile/meetings`,
    workspaceMembersUrl: `${web}/settings/workspace/members`,
    termsUrl: `${web}/info/terms.html`,
    privacyUrl: `${web}/info/privacy.html`,
    analysisUrl: (id: string) => `${web}/analysis/${encodeURIComponent(id)}`,
    orgLogoUrl: (orgId: string | null | undefined) =>
      orgId ? `${inst.signInBase}/api/auth/organization/${encodeURIComponent(orgId)}/logo` : null,
    helpCenterUrl: (page?: string) => {
      const lang = helpLanguage(language);
      const base = lang === 'en' ? HostConfig.helpCenter : `${HostConfig.helpCenter}/${lang}`;
      return page ? `${base}/${page.replace(/^\/+/, '')}` : base;
    },
    mobileAppUrl: `${HostConfig.publicSite}/app/`,
    changelogFeedUrl: `${HostConfig.changelogSite}/whats-new.json`,
    statusPageUrl: HostConfig.statusPage,
    slackCommunityUrl: HostConfig.community,
  };
}
