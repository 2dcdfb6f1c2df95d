// Internals of App shared by the shell's source files (window, scheme, bridge). Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/glib_ptr.h"
#include "shell/shell_app.h"

namespace quorin_agent::shell {

struct WindowEntry {
  App::Impl* app = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel; nullptr once destroyed
  WebKitWebView* view = nullptr;
};

struct App::Impl {
  AppContext context;
  std::unique_ptr<StateRegistry> state;
  bool link_opening = false;
  Dispatcher dispatcher;
  SetupHook setup;
  GObjectPtr<WebKitWebContext> web_context;
  std::vector<std::unique_ptr<WindowEntry>> windows;
  // Declared after the state: destroyed first, so no task outlives what it reaches.
  std::unique_ptr<runtime::Runtime> runtime;
  std::optional<AgentError> ready_error;
  bool in_loop = false;

  AppHandle handle() const { return AppHandle(*state, *runtime); }
};

// The app scheme on the web context: assets from memory with their per-load policy.
void register_app_scheme(App::Impl& app);

// A window with its web view showing the page of `config`.
Result<void> create_window(App::Impl& app, const WindowConfig& config);

// The script bridge (and the link-opening handler when enabled) on a window's content manager.
Result<void> install_bridge(WindowEntry& entry, WebKitUserContentManager* manager);

// Whether the web view currently shows the agent's own page.
bool shows_app_origin(WebKitWebView* view);

}  // namespace quorin_agent::shell
