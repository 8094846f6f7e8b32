import { Navigate, useLocation, useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { useAuth } from '../session/AuthProvider';
import { MeetingPage } from '../meeting/MeetingPage';
import { SettingsPage } from '../settings/SettingsPage';
import { DictationSetup } from '../onboarding/DictationSetup';

/** Pages that later screens fill in; each marks itself so tests and the shell can find it. */
export function PagePlaceholder({ name }: { name: string }) {
  const params = useParams();
  return <section data-page={name} data-params={JSON.stringify(params)} />;
}

/** `/settings?section=snippets` belongs to the snippets page. */
export function SettingsRoute() {
  const [search] = useSearchParams();
  if (search.get('section') === 'snippets') return <Navigate to="/snippets" replace />;
  return <SettingsPage />;
}

/** The dictation setup exists only for workspaces with live transcription. */
export function DictationSetupRoute() {
  const { user } = useAuth();
  const workspace = user?.workspace as Record<string, unknown> | undefined;
  const navigate = useNavigate();
  if (!workspace?.allow_live_transcription) return <Navigate to="/dictaphone" replace />;
  return <DictationSetup onComplete={() => navigate('/dictaphone')} onClose={() => navigate('/dictaphone')} />;
}

/** The meeting routes show one meeting page, created anew whenever the path changes. */
export function MeetingRoute() {
  const { pathname } = useLocation();
  return <MeetingPage key={pathname} />;
}
