/*
 * Installs the process logger from the environment and routes GLib's log into it, then logs the
 * agent version. A failed install aborts the process with a message.
 */
#include "app.h"

#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "log/log.h"

namespace quorin_agent {
namespace {

constexpr std::string_view kTarget = "quorin_agent";

// Prints with an explicit length because a string_view need not end in a NUL, then aborts.
[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "quorin-agent: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

void run() {
  if (!log::install(log::logger_from_env())) fatal("failed to install the log: already installed");
  log::route_glib_log();
  log::info(kTarget, std::string("quorin-agent v") + std::string(kAgentVersion),
            {log::text("version", kAgentVersion)});
  log::info(kTarget, "Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.");
}

}  // namespace quorin_agent
