// shell/: the window shell, GTK window, WebKit view, page scheme, script bridge, links.
// May use: core/, runtime/, json/, log/; it reaches the commands only through a handler.

// The window shell over GTK 3 and WebKitGTK: a builder that collects the link-opening facility,
// shared state, the command dispatcher and the setup hook, and the App that runs the event loop
// and shows the windows of an AppContext. Everything here runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "shell/invocation.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quorin_agent::shell {

// The app scheme: the page is served as kAppScheme://localhost/<key>.
inline constexpr std::string_view kAppScheme = "quorin";
inline constexpr std::string_view kAppOrigin = "quorin://localhost";

// Takes the invocation (moving it out) and returns true, or returns false for an unknown command
// and leaves it to the shell, which rejects it with kNotFound text.
using Dispatcher = std::function<bool(const AppHandle&, Invocation&)>;
// Runs once on the main thread after the windows exist; an error is fatal to run().
using SetupHook = std::function<Result<void>(const AppHandle&)>;

// "command <name> not found"
std::string command_not_found_text(std::string_view command);

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& link_opening();
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
    return *this;
  }
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& setup(SetupHook hook);

  // Starts the toolkit (which needs a usable display) and the task runtime.
  Result<std::unique_ptr<App>> build(AppContext context) &&;

 private:
  std::unique_ptr<StateRegistry> state_;
  bool link_opening_ = false;
  Dispatcher dispatcher_;
  SetupHook setup_;
};

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop on the calling thread until the last window closes. When the loop is
  // ready, creates the windows of the context and then calls the setup hook. Returns the loop's
  // exit code, or the failure of the ready point.
  Result<int> run();

  AppHandle handle() const;
  const AppContext& context() const;

  // The window and web view with this label, once created; nullptr otherwise.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin_agent::shell
