#include "app/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "backend/heartbeat.h"
#include "commands/dispatch.h"
#include "core/config.h"
#include "log/log.h"
#include "runtime/join_handle.h"
#include "session/manager.h"
#include "shell/app_context.h"
#include "shell/shell_app.h"

namespace quorin_agent::app {
namespace {

constexpr std::string_view kTarget = "quorin_agent";
constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;

[[noreturn]] void fatal(std::string_view what) {
  std::fflush(stdout);
  std::fprintf(stderr, "quorin-agent: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void* context_thread_main(void* out) {
  static_cast<std::optional<shell::AppContext>*>(out)->emplace(shell::build_app_context());
  return nullptr;
}

// The context is built on a short-lived thread with a large stack, and joined at once.
shell::AppContext build_context_on_thread() {
  std::optional<shell::AppContext> context;
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    fatal(std::string("failed to spawn the context thread: ") + std::strerror(e));
  }
  int e = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (e == 0) e = pthread_create(&thread, &attr, context_thread_main, &context);
  pthread_attr_destroy(&attr);
  if (e != 0) fatal(std::string("failed to spawn the context thread: ") + std::strerror(e));
  if (e = pthread_join(thread, nullptr); e != 0 || !context) {
    fatal(std::string("failed to join the context thread: ") + std::strerror(e));
  }
  return std::move(*context);
}

}  // namespace

Result<void> start_agent_tasks(const shell::AppHandle& app) {
  session::SharedSessionManager manager = app.state<session::SharedSessionManager::element_type>();
  // The long-lived tasks, in this order, detached at once (their handles are dropped): the
  // background loops of the sessions, then the heartbeat, which shares nothing with them.
  runtime::spawn(app.executor(),
                 session::SessionManager::start_background_loops(std::move(manager)))
      .detach();
  runtime::spawn(app.executor(), backend::heartbeat_task()).detach();
  return {};
}

void run() {
  if (!log::install(log::logger_from_env())) fatal("failed to install the log: already installed");
  log::route_glib_log();
  log::info(kTarget, std::string("quorin-agent v") + std::string(kAgentVersion),
            {log::text("version", kAgentVersion)});
  log::info(kTarget, "Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.");

  // The one SessionManager of the process, behind the manager mutex.
  session::SharedSessionManager manager = session::make_shared_session_manager();

  shell::Builder builder;
  builder.link_opening();
  builder.manage(std::move(manager));
  builder.invoke_handler(commands::dispatch_ui_command);
  builder.setup(start_agent_tasks);

  shell::AppContext context = build_context_on_thread();
  auto app = std::move(builder).build(std::move(context));
  if (!app) fatal("failed to build the application: " + app.error().display());

  auto code = (*app)->run();
  if (!code) fatal("error while running the application: " + code.error().display());
  // The process ends here and now: no destructors, no exit handlers; running tasks and open
  // connections end with it. Only the buffered output is written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*code);
}

}  // namespace quorin_agent::app
