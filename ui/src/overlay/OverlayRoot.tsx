import { QueryClientProvider } from '@tanstack/react-query';
import { I18nextProvider } from 'react-i18next';
import { AuthProvider } from '../session/AuthProvider';
import { OverlayBoundary } from '../app/boundaries';
import { ServicesProvider, type AppServices } from '../app/services';
import { SnackbarProvider } from '../app/notifier';
import { FenloThemeProvider } from '../app/theme';
import { OverlayView } from '../app/overlayView';

/**
 * The page of an overlay window (the dictation pill, the meeting overlay): only what the overlay
 * views use. The session stays in the tree, so the page still hands its token to the core and
 * forgets cached answers when another window changes the account, as the main page's tree does.
 */
export function OverlayRoot({ services, label }: { services: AppServices; label: string }) {
  const { analytics, clock, queryClient, i18n } = services;
  return (
    <ServicesProvider services={services}>
      <OverlayBoundary analytics={analytics} clock={clock}>
        <QueryClientProvider client={queryClient}>
          <I18nextProvider i18n={i18n}>
            <FenloThemeProvider>
              <SnackbarProvider>
                <AuthProvider>
                  <OverlayBoundary analytics={analytics} clock={clock}>
                    <OverlayView label={label} />
                  </OverlayBoundary>
                </AuthProvider>
              </SnackbarProvider>
            </FenloThemeProvider>
          </I18nextProvider>
        </QueryClientProvider>
      </OverlayBoundary>
    </ServicesProvider>
  );
}
