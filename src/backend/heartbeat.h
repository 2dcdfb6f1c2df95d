// The heartbeat: while the agent runs, tell the backend over mutual TLS that this device is
// online, with a few machine metrics, back off on failure, and rotate the client certificate when
// it nears its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/api_client.h"
#include "backend/api_types.h"
#include "backend/cert_refresh.h"
#include "backend/keystore.h"
#include "core/error.h"
#include "runtime/asio.h"

namespace quorin_agent::backend {

namespace heartbeat {

// Where the metrics are read from.
struct ProcFiles {
  std::string stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string uptime = "/proc/uptime";
};

// A pause of that many whole seconds.
using Sleep = std::function<awaitable<void>(std::uint64_t seconds)>;

// What the task works with. `system` gives the production parts; tests swap the clock, the
// pause, the metric files or the store.
struct Environment {
  std::shared_ptr<KeyStore> key_store;
  ProcFiles proc;
  cert_refresh::Clock now;
  Sleep sleep;

  static Environment system();
};

inline constexpr std::uint64_t kMaxBackoffSeconds = 300;

// The pause after a failed turn: min(2 x delay, 300), without overflow.
std::uint64_t backoff(std::uint64_t delay);

// A timer wait on the current executor, split into steps short enough for the clock's range; 0
// only yields to the executor.
awaitable<void> sleep_seconds(std::uint64_t seconds);

// CPU and memory use in percent and the uptime, from one reading of the three files.
HeartbeatMetrics collect_metrics(const ProcFiles& files = {});

// One turn: a new mutual-TLS client from the stored certificate and key, the metrics, the
// heartbeat with `device_id`, then the rotation check (whose failure does not fail the turn).
awaitable<Result<void>> beat_once(const ApiClient& api, const std::string& device_id,
                                  const Environment& env);

// Turn, pause, turn, ... for ever.
awaitable<void> run(const ApiClient& api, std::string device_id, Environment env);

// The whole task: configuration and device id read once, then `run`. Returns only when the
// device id is missing or unreadable at start.
awaitable<void> task(Environment env);

}  // namespace heartbeat

// Started once by the setup hook as a detached task.
awaitable<void> heartbeat_task();

}  // namespace quorin_agent::backend