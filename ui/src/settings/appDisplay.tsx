import { useQuery } from '@tanstack/react-query';
import { Icon } from '../common/Icon';
import { useServices } from '../app/services';

export interface AppDisplay {
  /** Symbol name of the application's icon. */
  icon: string;
  name: string;
}

const NO_NAME: AppDisplay = { icon: 'description', name: 'App' };
const UNKNOWN_ICON = 'apps';

const TABLE: Record<string, AppDisplay> = {
  slack: { icon: 'forum', name: 'Slack' },
  discord: { icon: 'forum', name: 'Discord' },
  messages: { icon: 'chat', name: 'Messages' },
  telegram: { icon: 'send', name: 'Telegram' },
  whatsapp: { icon: 'chat', name: 'WhatsApp' },
  mail: { icon: 'mail', name: 'Mail' },
  outlook: { icon: 'mail', name: 'Outlook' },
  notes: { icon: 'notes', name: 'Notes' },
  notion: { icon: 'article', name: 'Notion' },
  obsidian: { icon: 'edit_note', name: 'Obsidian' },
  chrome: { icon: 'public', name: 'Chrome' },
  'google chrome': { icon: 'public', name: 'Chrome' },
  safari: { icon: 'explore', name: 'Safari' },
  firefox: { icon: 'public', name: 'Firefox' },
  arc: { icon: 'public', name: 'Arc' },
  vscode: { icon: 'code', name: 'VS Code' },
  'visual studio code': { icon: 'code', name: 'VS Code' },
  cursor: { icon: 'code', name: 'Cursor' },
  alacritty: { icon: 'terminal', name: 'Alacritty' },
  terminal: { icon: 'terminal', name: 'Terminal' },
  iterm2: { icon: 'terminal', name: 'iTerm2' },
  warp: { icon: 'terminal', name: 'Warp' },
  claude: { icon: 'smart_toy', name: 'Claude' },
  chatgpt: { icon: 'smart_toy', name: 'ChatGPT' },
};

/** The icon and name an application is shown with; an unknown one keeps its own name. */
export function appDisplay(appName: string | null | undefined): AppDisplay {
  if (!appName) return NO_NAME;
  return Object.hasOwn(TABLE, appName.toLowerCase()) ? TABLE[appName.toLowerCase()]! : { icon: UNKNOWN_ICON, name: appName };
}

/**
 * An application's own icon, asked of the core once per name for the life of the page; its
 * symbol from `appDisplay` while there is none (no answer yet, none, or a failure).
 */
export function AppIcon({ appName, size = 16 }: { appName: string; size?: number }) {
  const { bridge } = useServices();
  const { data } = useQuery({
    queryKey: ['app-icon', appName],
    queryFn: () => bridge.invoke('get_app_icon', { appName }),
    enabled: appName !== '',
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  });
  if (typeof data === 'string' && data !== '') {
    return <img className="app-icon" src={`data:image/png;base64,${data}`} width={size} height={size} alt="" style={{ verticalAlign: 'middle' }} />;
  }
  const { icon } = appDisplay(appName);
  return (
    <Icon name={icon} size={size} className="app-icon app-icon-symbol" style={{ verticalAlign: 'middle', opacity: 0.7 }} />
  );
}
