// The windows and their web views. A window never leaves the app scheme: every navigation to
// another address is refused, so only the agent's own page can reach the commands.
#include <algorithm>
#include <string>

#include "log/log.h"
#include "shell/app_impl.h"
#include "shell/link_opening.h"

namespace quorin_agent::shell {
namespace {

constexpr std::string_view kTarget = "quorin_agent::shell";

bool on_app_scheme(std::string_view uri) {
  const std::string prefix = std::string(kAppScheme) + ":";
  return uri.substr(0, prefix.size()) == prefix;
}

// A link to another address is handed to the desktop (when link opening is on and the user
// clicked it), never loaded in the window.
void hand_to_desktop(const WindowEntry& entry, WebKitNavigationAction* action, bool new_window,
                     const std::string& uri) {
  if (!entry.app->link_opening || !webkit_navigation_action_is_user_gesture(action)) return;
  if (!new_window &&
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return;
  }
  if (!link_opening_accepts(uri)) return;
  if (auto opened = open_link(uri); !opened) {
    log::warn(kTarget, "failed to open link",
              {log::text("url", uri), log::display("error", opened.error().display())});
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && on_app_scheme(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  log::debug(kTarget, "navigation refused", {log::text("url", uri)});
  if (!on_app_scheme(uri)) hand_to_desktop(*entry, action, new_window, uri);
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->window = nullptr;
  entry->view = nullptr;
  const auto& windows = entry->app->windows;
  const bool any_left = std::any_of(windows.begin(), windows.end(),
                                    [](const auto& w) { return w->window != nullptr; });
  if (!any_left && entry->app->in_loop) gtk_main_quit();
}

// The web view's construction alone, so that a leak suppression can name it: WebKitGTK leaves
// four small objects of its own behind for every web view it makes, however the view is used
// and released (tests/sanitizers/lsan.supp). That the view itself is released is a test's.
[[gnu::noinline]] WebKitWebView* construct_web_view(WebKitWebContext* context,
                                                    WebKitUserContentManager* manager) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", manager, nullptr));
}

}  // namespace

bool shows_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri != nullptr && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

Result<void> create_window(App::Impl& app, const WindowConfig& config) {
  auto entry = std::make_unique<WindowEntry>();
  entry->app = &app;
  entry->config = config;

  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  if (auto bridge = install_bridge(*entry, manager.get()); !bridge) return bridge;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(AgentError::internal("cannot create a window"));
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);

  WebKitWebView* view = construct_web_view(app.web_context.get(), manager.get());
  // A window that cannot be resized takes its size from its content.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  entry->window = window;
  entry->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), entry.get());
  app.windows.push_back(std::move(entry));

  gtk_widget_show_all(window);
  const std::string url = std::string(kAppOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

}  // namespace quorin_agent::shell
