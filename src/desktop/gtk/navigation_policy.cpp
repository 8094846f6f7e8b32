/*
 * Connects a WebKit view's policy signal to the toolkit-independent verdict and carries that
 * verdict out. The view's label, start URL and opener travel with the signal connection, so the
 * handler needs no global state. A shown target is loaded, one meant for the browser is blocked
 * here and passed to the opener, and any other is blocked and logged.
 */
#include "desktop/gtk/navigation_policy.hpp"

#include "base/log.hpp"
#include "desktop/navigation_policy.hpp"

namespace fenlo::desktop::gtk {
namespace {

struct Policy {
  std::string label;
  std::string start_url;
  Opener* opener;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Responses (what a shown page loads) are WebKit's to decide.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Past the response check only navigation and new-window decisions are expected, and both are
  // WebKitNavigationPolicyDecision objects, which the cast below needs.
  const auto& policy = *static_cast<Policy*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  const auto verdict = navigation_verdict({.target = target,
                                           .start_url = policy.start_url,
                                           .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
                                           .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION});
  if (verdict == NavigationVerdict::Show) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Both remaining verdicts stop the load in the view. TRUE is returned even if the opener fails,
  // so WebKit's default handling never takes over.
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenInBrowser) {
    if (auto opened = policy.opener->open(target); !opened) {
      logger("fenlo_lib::desktop")
          ->warn("[navigation] link to {} from {} could not be opened: {}", origin_for_log(target), policy.label,
                 opened.error());
    }
    return TRUE;
  }
  logger("fenlo_lib::desktop")
      ->warn("[navigation] navigation of {} to {} refused", policy.label, origin_for_log(target));
  return TRUE;
}

}  // namespace

void install_navigation_policy(WebKitWebView* view, std::string label, std::string start_url, Opener& opener) {
  // The connection owns the Policy and deletes it when the handler is disconnected or the view is
  // finalized; the opener is only borrowed.
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy),
                        new Policy{std::move(label), std::move(start_url), &opener},
                        [](gpointer data, GClosure*) { delete static_cast<Policy*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace fenlo::desktop::gtk
