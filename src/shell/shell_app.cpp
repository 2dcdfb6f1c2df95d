#include "shell/shell_app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/app_impl.h"

namespace quorin_agent::shell {
namespace {

void set_default_icon(const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != kIconBytes) return;
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                       kIconSize, kIconSize, kIconSize * 4));
  if (icon) gtk_window_set_default_icon(icon.get());
}

// The ready point: windows first, then the setup hook. A failure ends the loop.
gboolean on_ready(gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  for (const auto& config : app->context.windows) {
    if (auto created = create_window(*app, config); !created) {
      app->ready_error = created.error();
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  if (app->setup) {
    if (auto ok = app->setup(app->handle()); !ok) {
      app->ready_error = ok.error();
      gtk_main_quit();
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

Builder::Builder() : state_(std::make_unique<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::link_opening() {
  link_opening_ = true;
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) && {
  // The agent works on an X11 display (capture, input, monitors): the window lives there too.
  // The choice counts only until GDK opens its display, and GDK drops (leaks) the text of an
  // earlier call, so a second build in the process leaves it alone.
  if (gdk_display_get_default() == nullptr) gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(AgentError::internal("failed to initialize GTK: cannot open display"));
  }
  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->state = std::move(state_);
  impl->link_opening = link_opening_;
  impl->dispatcher = std::move(dispatcher_);
  impl->setup = std::move(setup_);
  impl->runtime = std::make_unique<runtime::Runtime>();
  // Nothing of the page is kept on disk: no cache, cookies or storage.
  impl->web_context.reset(webkit_web_context_new_ephemeral());
  register_app_scheme(*impl);
  set_default_icon(impl->context.default_icon_rgba);
  return std::make_unique<App>(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  // Tasks first: they may still hold responders or reach the shared state.
  impl_->runtime.reset();
  for (auto& entry : impl_->windows) {
    if (entry->window != nullptr) gtk_widget_destroy(entry->window);
  }
}

Result<int> App::run() {
  impl_->ready_error.reset();
  g_idle_add_full(G_PRIORITY_DEFAULT, on_ready, impl_.get(), nullptr);
  impl_->in_loop = true;
  gtk_main();
  impl_->in_loop = false;
  if (impl_->ready_error) return std::unexpected(*impl_->ready_error);
  return 0;
}

AppHandle App::handle() const { return impl_->handle(); }

const AppContext& App::context() const { return impl_->context; }

GtkWindow* App::window(std::string_view label) const {
  for (const auto& entry : impl_->windows) {
    if (entry->config.label == label && entry->window != nullptr) return GTK_WINDOW(entry->window);
  }
  return nullptr;
}

WebKitWebView* App::web_view(std::string_view label) const {
  for (const auto& entry : impl_->windows) {
    if (entry->config.label == label && entry->view != nullptr) return entry->view;
  }
  return nullptr;
}

}  // namespace quorin_agent::shell
