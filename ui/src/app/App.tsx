import { Route, Routes, HashRouter } from 'react-router-dom';
import { QueryClientProvider } from '@tanstack/react-query';
import { I18nextProvider, useTranslation } from 'react-i18next';
import { AuthProvider, useAuth } from '../session/AuthProvider';
import { ApplicationBoundary, OverlayBoundary } from './boundaries';
import { FullWidthLayout, SidebarLayout } from './layout';
import { useNavigationRequests, useRestoreLastPage } from './navigation';
import { DictationSetupRoute, MeetingRoute, SettingsRoute } from './pages';
import { DictaphoneProvider, MainWindowDataProvider, NotesStoreProvider, PermissionsProvider, ConnectivityToast, usePermissions } from './seams';
import { ServicesProvider, useServices, isOverlayLabel, isMainWindow, type AppServices } from './services';
import { useEffect, useMemo, useState } from 'react';
import { Button, Loader, Text, Title } from '@mantine/core';
import { Icon } from '../common/Icon';
import { SignInScreen, VersionFooter } from '../session/SignInScreen';
import { AccountChangeProvider, SessionBanner } from '../session/accountChange';
import { UpdateDialog } from '../updates/UpdateDialog';
import { registerQuitHandshake } from './quit';
import { SnackbarProvider } from './notifier';
import { FenloThemeProvider } from './theme';
import { useSettings } from '../settings/store';
import { useLanguageSync } from './languageSync';
import { DictationPage } from '../dictation/DictationPage';
import { SnippetsView } from '../dictation/SnippetsView';
import { OverlayView } from './overlayView';
import { DashboardView } from '../home/DashboardView';
import { NotesPage } from '../notes/NotesPage';
import { MeetingOnboarding } from '../onboarding/MeetingOnboarding';
import { PermissionsScreen } from '../onboarding/PermissionsPanel';
import { onboardingDone } from '../onboarding/progress';
import { UpcomingRoute } from '../meeting/upcoming/UpcomingPage';
import { useNoteDictation } from '../notes/noteDictation';

function CrashNotice() {
  const { t } = useTranslation();
  return (
    <div className="centered">
      <div className="crash-notice" role="alertdialog">
        <Icon name="error" size={40} />
        <Title order={1} size="h3">
          {t('Något gick fel')}
        </Title>
        <Text c="dimmed">{t('Fenlo stötte på ett oväntat fel. Tryck nedan för att ladda om.')}</Text>
        <Button variant="filled" onClick={() => window.location.reload()}>
          {t('Ladda om')}
        </Button>
      </div>
    </div>
  );
}

function Loading() {
  return (
    <div className="centered">
      <Loader className="loading" role="progressbar" size={32} />
    </div>
  );
}

function MainRoutes() {
  return (
    <Routes>
      <Route element={<SidebarLayout />}>
        <Route path="/" element={<DashboardView />} />
        <Route path="/dictaphone" element={<DictationPage />} />
        <Route path="/snippets" element={<SnippetsView />} />
        <Route path="/notes" element={<NotesPage />} />
        <Route path="/notes/:id" element={<NotesPage />} />
      </Route>
      <Route element={<FullWidthLayout />}>
        <Route path="/dictaphone/setup" element={<DictationSetupRoute />} />
        <Route path="/meeting" element={<MeetingRoute />} />
        <Route path="/meeting/:id" element={<MeetingRoute />} />
        <Route path="/analysis/:id" element={<MeetingRoute />} />
        <Route path="/upcoming/:id" element={<UpcomingRoute />} />
        <Route path="/settings" element={<SettingsRoute />} />
      </Route>
      <Route path="*" element={null} />
    </Routes>
  );
}

/** Sign-in, onboarding, permissions or the routed pages: the first rule that applies. */
function ApplicationBranch() {
  const { storage, label, bridge, participants } = useServices();
  // A window whose label cannot be read renders as the main window.
  const isMain = label === null || isMainWindow(label);
  useEffect(() => {
    if (!isMainWindow(label)) return;
    return registerQuitHandshake(bridge, {
      prepare: () => participants.prepareSessionChange(),
      cancel: () => participants.cancelSessionChange(),
    });
  }, [label, bridge, participants]);
  const { settings, isLoading: settingsLoading, update } = useSettings();
  const auth = useAuth();
  const permissions = usePermissions();
  useLanguageSync(settings, auth.user, update);
  useRestoreLastPage();

  // Raised when the onboarding completes, so the gate reads the stored flag again.
  const [, setOnboardingFinished] = useState(0);
  // Set once a signed-in user's microphone is found not allowed; only the screen's Continue clears it.
  const [permissionsScreen, setPermissionsScreen] = useState(false);
  const permissionsMissing = permissions.loaded && !(permissions.isMicGranted && permissions.screenRecording);
  useEffect(() => {
    if (isMain && auth.isAuthenticated && permissionsMissing) setPermissionsScreen(true);
  }, [isMain, auth.isAuthenticated, permissionsMissing]);

  let content;
  if (settingsLoading || auth.isLoading) content = <Loading />;
  else if (!onboardingDone(settings, storage)) {
    content = (
      <>
        <MeetingOnboarding onComplete={() => setOnboardingFinished((n) => n + 1)} />
        {!auth.isAuthenticated && <VersionFooter />}
      </>
    );
  } else if (auth.isAuthenticated && (permissionsScreen || (isMain && permissionsMissing))) {
    content = <PermissionsScreen onContinue={() => setPermissionsScreen(false)} />;
  } else if (auth.isAuthenticated) content = <MainRoutes />;
  else content = <SignInScreen />;

  return (
    <AccountChangeProvider>
      {content}
      {isMain && (
        <>
          <ConnectivityToast />
          <SessionBanner />
          <UpdateDialog />
        </>
      )}
    </AccountChangeProvider>
  );
}

function AppRoot() {
  const { label, analytics, clock } = useServices();
  useNavigationRequests();
  if (label !== null && isOverlayLabel(label)) {
    return (
      <OverlayBoundary analytics={analytics} clock={clock}>
        <OverlayView label={label} />
      </OverlayBoundary>
    );
  }
  return (
    <MainWindowDataProvider>
      <div data-window={label ?? 'main'} className="app">
        <ApplicationBranch />
      </div>
    </MainWindowDataProvider>
  );
}

function AccountScoped() {
  const { accountScope } = useAuth();
  const dictation = useNoteDictation();
  return (
    <NotesStoreProvider key={accountScope ?? ''} scope={accountScope} dictation={dictation}>
      <AppRoot />
    </NotesStoreProvider>
  );
}

/** The whole page of one window, from the outside in. */
export function Root({ services }: { services: AppServices }) {
  const { label, analytics, clock, queryClient, i18n, updates } = services;
  // Developer mode stays on while an update installs: the build being installed may be internal.
  const authHooks = useMemo(() => ({ updateInstalling: () => updates.snapshot().installLocked }), [updates]);
  const tree = (
    <HashRouter>
      <QueryClientProvider client={queryClient}>
        <I18nextProvider i18n={i18n}>
          <FenloThemeProvider>
            <SnackbarProvider>
              <AuthProvider hooks={authHooks}>
                <PermissionsProvider>
                  <DictaphoneProvider>
                    <AccountScoped />
                  </DictaphoneProvider>
                </PermissionsProvider>
              </AuthProvider>
            </SnackbarProvider>
          </FenloThemeProvider>
        </I18nextProvider>
      </QueryClientProvider>
    </HashRouter>
  );
  return (
    <ServicesProvider services={services}>
      {isOverlayLabel(label) ? (
        <OverlayBoundary analytics={analytics} clock={clock}>
          {tree}
        </OverlayBoundary>
      ) : (
        <ApplicationBoundary
          analytics={analytics}
          renderNotice={() => (
            <I18nextProvider i18n={i18n}>
              <CrashNotice />
            </I18nextProvider>
          )}
        >
          {tree}
        </ApplicationBoundary>
      )}
    </ServicesProvider>
  );
}
