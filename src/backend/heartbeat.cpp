/*
 * Runs the agent's heartbeat. `task` builds an ApiClient from the environment's configuration and
 * reads the stored device id once, then `run` repeats `beat_once` without end. After a success it
 * pauses the configured interval; after a failure it pauses a delay that `backoff` doubles up to a
 * cap. Each turn builds a fresh mutual-TLS client, reads CPU, memory and uptime from the files
 * named in the Environment, and sends them. A re-pair demand counts as a failed turn, and then the
 * certificate rotation check runs, whose failure is only logged. The key store, clock, pause and
 * metric paths all come through the Environment.
 */
#include "backend/heartbeat.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "log/log.h"

namespace quorin_agent::backend {
namespace heartbeat {
namespace {

constexpr std::string_view kTarget = "quorin_agent::heartbeat";
constexpr std::string_view kTaskTarget = "quorin_agent";
// Long timer waits are split so that no duration leaves the steady clock's range.
constexpr std::uint64_t kLongestWait = 86400;

// Accepts only a whole, non-empty run of decimal digits: "12abc", "", "-3" and a value above
// 2^64-1 all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The next blank-separated word of `rest`, removed from it.
std::string_view next_word(std::string_view& rest) {
  // When only blanks remain, the rest is emptied so that every later call also returns an empty
  // word.
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // find_first_of gives npos when the word runs to the end; min clamps it to the size. For
  // example, "  cpu 12" yields "cpu" and leaves " 12".
  const auto end = std::min(rest.find_first_of(" \t"), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// Clamps at 0 so that unsigned counters never wrap around.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// user nice system idle iowait irq softirq steal guest guest_nice from the first line; counters
// the line lacks (older kernels) or that do not read as numbers stay 0.
std::array<std::uint64_t, 10> cpu_counters(const std::string& path) {
  std::array<std::uint64_t, 10> counters{};
  std::ifstream in(path);
  std::string line;
  // A missing or empty file gives all zeros, which cpu_usage turns into 0%.
  if (!std::getline(in, line)) return counters;
  std::string_view rest = line;
  next_word(rest);  // the label, "cpu"
  for (auto& counter : counters) {
    auto value = parse_u64(next_word(rest));
    // Stops at the first word that is not a number, so that counter and every later one stay 0.
    if (!value) break;
    counter = *value;
  }
  return counters;
}

// Counters are read once and are totals since boot, so the figure is the busy share since boot,
// not the current load.
float cpu_usage(const std::string& path) {
  const auto [user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice] =
      cpu_counters(path);
  // Guest time is already counted in user and nice.
  const std::uint64_t busy =
      minus_or_zero(user, guest) + minus_or_zero(nice, guest_nice) + system + irq + softirq;
  // For example, user 600, system 200, irq 50, softirq 50, idle 3000, iowait 100 and the rest 0
  // give busy 900 and total 4000, so the result is 22.5%.
  std::uint64_t total = busy + idle + iowait + steal + guest + guest_nice;
  // With all counters 0 (no file), the division by 1 gives 0% instead of dividing by zero.
  if (total == 0) total = 1;
  return std::min(static_cast<float>(busy) / static_cast<float>(total) * 100.0f, 100.0f);
}

float ram_usage(const std::string& path) {
  std::optional<std::uint64_t> total, available, free, buffers, cached, reclaimable, shmem;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view rest = std::string_view(line).substr(colon + 1);
    // Only the number after the colon is used and the "kB" unit is dropped; the ratio needs no
    // unit because every field is in the same one.
    const auto value = parse_u64(next_word(rest));
    if (!value) continue;
    const std::pair<std::string_view, std::optional<std::uint64_t>*> slots[] = {
        {"MemTotal", &total},  {"MemAvailable", &available}, {"MemFree", &free},
        {"Buffers", &buffers}, {"Cached", &cached},          {"SReclaimable", &reclaimable},
        {"Shmem", &shmem}};
    for (const auto& [name, slot] : slots) {
      // Only the first line with a given key is kept.
      if (key == name && !*slot) *slot = value;
    }
  }
  const std::uint64_t mem_total = total.value_or(0);
  // Without MemAvailable, the estimate is MemFree + Buffers + Cached + SReclaimable minus Shmem.
  const std::uint64_t mem_available =
      available ? *available
                : minus_or_zero(free.value_or(0) + buffers.value_or(0) + cached.value_or(0) +
                                    reclaimable.value_or(0),
                                shmem.value_or(0));
  // More available than total (a kernel that reports no total) is no use at all, not less.
  const std::uint64_t used = minus_or_zero(mem_total, mem_available);
  // For example, total 8000000 and available 2000000 give 75%. Without MemTotal, used is 0 and the
  // result is 0%.
  const double denominator = mem_total == 0 ? 1.0 : static_cast<double>(mem_total);
  return static_cast<float>(100.0 * static_cast<double>(used) / denominator);
}

std::uint64_t uptime_seconds(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::string_view rest = line;
  const std::string_view first = next_word(rest);
  // "12345.67 ..." gives 12345; a missing or unreadable file gives 0.
  return parse_u64(first.substr(0, first.find('.'))).value_or(0);
}

}  // namespace

// Production wiring: the OS key store, the wall clock and the real timer pause; `proc` keeps the
// /proc paths.
Environment Environment::system() {
  Environment env;
  env.key_store = std::make_shared<OsKeyStore>();
  env.now = [] { return std::chrono::system_clock::now(); };
  env.sleep = sleep_seconds;
  return env;
}

std::uint64_t backoff(std::uint64_t delay) {
  // Comparing with half the cap before doubling keeps 2 x delay from overflowing. For example, 100
  // gives 200, 150 and 200 both give 300, and 0 stays 0.
  return delay >= kMaxBackoffSeconds / 2 ? kMaxBackoffSeconds : 2 * delay;
}

awaitable<void> sleep_seconds(std::uint64_t seconds) {
  auto executor = co_await asio::this_coro::executor;
  if (seconds == 0) {
    // A zero pause still lets other work on the executor run.
    co_await asio::post(executor, use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor);
  while (seconds > 0) {
    // For example, 200000 s is waited as 86400, 86400 and then 27200.
    const std::uint64_t step = std::min(seconds, kLongestWait);
    timer.expires_after(std::chrono::seconds(step));
    co_await timer.async_wait(use_awaitable);
    seconds -= step;
  }
}

// Each file is read once; an unreadable file yields zeros rather than an error.
HeartbeatMetrics collect_metrics(const ProcFiles& files) {
  HeartbeatMetrics metrics;
  metrics.cpu_usage = cpu_usage(files.stat);
  metrics.ram_usage = ram_usage(files.meminfo);
  metrics.uptime_seconds = uptime_seconds(files.uptime);
  return metrics;
}

awaitable<Result<void>> beat_once(const ApiClient& api, const std::string& device_id,
                                  const Environment& env) {
  // Built anew each turn from the key store, so a certificate rotated in an earlier turn is the
  // one presented now.
  auto client = build_mtls_client(api.key_store());
  if (!client) co_return std::unexpected(std::move(client.error()));

  HeartbeatRequest request;
  request.device_id = device_id;
  request.agent_version = api.config().agent_version;
  request.metrics = collect_metrics(env.proc);
  auto sent = api.heartbeat(*client, std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The demand is returned as a 401 error, so `run` backs off and keeps trying rather than
  // stopping.
  if (reply->require_repair) {
    log::error(kTarget, "backend asked the agent to re-pair (cert revoked or device deleted)");
    co_return std::unexpected(AgentError::backend(401, "require_repair"));
  }
  log::info(kTarget, "heartbeat ok", {log::text("server_time", reply->server_time)});

  // The renewed certificate is presented from the next turn: this client keeps the old one.
  auto check = cert_refresh::check_and_rotate(api, *client, env.now);
  auto rotated = co_await std::move(check);
  // A failed rotation check is logged but the turn still succeeds.
  if (!rotated) {
    log::warn(kTarget, "cert refresh check failed (non-fatal)",
              {log::display("error", rotated.error().display())});
  } else if (*rotated) {
    log::info(kTarget, "mTLS cert rotated");
  }
  co_return Result<void>{};
}

awaitable<void> run(const ApiClient& api, std::string device_id, Environment env) {
  const std::uint64_t normal = api.config().heartbeat_secs;
  // Failures double the delay starting from the normal interval, for example 60, 120, 240, 300,
  // 300; any success resets it.
  std::uint64_t delay = normal;
  for (;;) {
    auto turn = beat_once(api, device_id, env);
    auto result = co_await std::move(turn);
    if (result) {
      delay = normal;
    } else {
      log::warn(kTarget, "heartbeat failed; backing off",
                {log::display("err", result.error().debug())});
      delay = backoff(delay);
    }
    auto pause = env.sleep(delay);
    co_await std::move(pause);
  }
}

awaitable<void> task(Environment env) {
  ApiClient api(AgentConfig::from_env(), env.key_store);
  auto device_id = env.key_store->get_string(KeyName::device_id);
  // A read failure and an absent value both end the task; the task never retries.
  if (!device_id || !*device_id) {
    // An absent id becomes not_paired; a read failure keeps the store's own error.
    const AgentError error = device_id ? AgentError::not_paired() : device_id.error();
    log::warn(kTaskTarget, "heartbeat task exited (agent likely not paired yet)",
              {log::display("error", error.display())});
    co_return;
  }
  auto loop = run(api, std::move(**device_id), std::move(env));
  co_await std::move(loop);
}

}  // namespace heartbeat

// The production environment drives the task.
awaitable<void> heartbeat_task() {
  auto task = heartbeat::task(heartbeat::Environment::system());
  co_await std::move(task);
}

}  // namespace quorin_agent::backend
