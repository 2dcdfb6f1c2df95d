#include "session/background_loops.h"

#include <string>

#include "log/log.h"
#include "runtime/interval.h"
#include "runtime/join_handle.h"
#include "runtime/select.h"
#include "session/quality_presets.h"

namespace quorin_agent::session {
namespace {

constexpr std::uint8_t kNoProfile = 7;

log::Field profile_field(std::string_view name, std::uint8_t index) {
  return log::text(name, profile_name(index));
}

// True at a tick, false once the token is cancelled; when both are ready the order is random.
awaitable<bool> next_tick(const runtime::CancellationToken& token, runtime::Interval& ticks) {
  auto woke = co_await runtime::select(token.cancelled(), ticks.tick());
  co_return woke.index() == 1;
}

struct AutoBweState {
  std::uint8_t current_profile = static_cast<std::uint8_t>(signaling::QualityProfile::Balanced);
  std::uint8_t pending_profile = kNoProfile;
};

awaitable<void> auto_bwe_tick(const SessionManager& manager, AutoBweState& bwe) {
  std::uint8_t value = 0;
  {
    auto state = co_await manager.state()->lock();
    if (!state->quality_cell) co_return;
    value = state->quality_cell->load();
  }
  if (value >= kQualityProfileCount) co_return;
  if (value != bwe.current_profile) {
    // A profile set from outside is adopted and the confirmation starts again.
    bwe.current_profile = value;
    bwe.pending_profile = kNoProfile;
  }

  std::shared_ptr<BweStatsSource> source;
  {
    auto state = co_await manager.state()->lock();
    source = state->stats_source;
  }
  BweSample sample = kDefaultBweSample;
  if (source) {
    if (auto observed = co_await source->sample()) sample = *observed;
  }

  const std::uint8_t candidate = bwe_candidate(sample);
  if (candidate != bwe.pending_profile || candidate == bwe.current_profile) {
    bwe.pending_profile = candidate;
    log::trace(kManagerTarget, "auto-bwe stats observed (no profile change)",
               {profile_field("proposed", candidate)});
    co_return;
  }
  bwe.current_profile = candidate;
  log::info(kManagerTarget, "AUTO BWE adapter requests profile change",
            {profile_field("target", candidate), log::num("bwe_bps", sample.bwe_bps),
             log::num("rtt_ms", sample.rtt_ms)});
  co_await manager.change_quality(static_cast<signaling::QualityProfile>(candidate));
}

}  // namespace

std::uint8_t bwe_candidate(const BweSample& sample) {
  if (sample.rtt_ms > 250.0F)
    return static_cast<std::uint8_t>(signaling::QualityProfile::WssFallback);
  if (sample.loss > 8.0F) return static_cast<std::uint8_t>(signaling::QualityProfile::WssFallback);
  if (sample.bwe_bps < 1'000'000) return static_cast<std::uint8_t>(signaling::QualityProfile::Low);
  if (sample.bwe_bps < 3'500'000)
    return static_cast<std::uint8_t>(signaling::QualityProfile::Balanced);
  if (sample.bwe_bps > 8'000'000 && sample.loss < 1.0F) {
    return static_cast<std::uint8_t>(signaling::QualityProfile::High);
  }
  return static_cast<std::uint8_t>(signaling::QualityProfile::Balanced);
}

awaitable<void> auto_bwe_loop(SessionManager manager, runtime::CancellationToken token,
                              std::chrono::steady_clock::duration period) {
  runtime::Interval ticks(co_await asio::this_coro::executor, period);
  AutoBweState bwe;
  while (co_await next_tick(token, ticks)) co_await auto_bwe_tick(manager, bwe);
  log::debug(kManagerTarget, "auto-bwe polling loop cancelled");
}

awaitable<void> signaling_reconnect_watchdog(runtime::CancellationToken token,
                                             std::chrono::steady_clock::duration period) {
  runtime::Interval ticks(co_await asio::this_coro::executor, period);
  while (co_await next_tick(token, ticks)) {
    log::trace(kManagerTarget, "signaling reconnect watchdog tick (no active client)");
  }
  log::debug(kManagerTarget, "signaling reconnect watchdog cancelled");
}

awaitable<void> SessionManager::change_quality(signaling::QualityProfile profile) const {
  auto state = co_await state_->lock();
  if (state->quality_cell) {
    state->quality_cell->store(profile);
    log::info(kManagerTarget, "quality change requested", {log::text("profile", wire(profile))});
  } else {
    log::debug(kManagerTarget, "change_quality with no active session; ignored");
  }
}

awaitable<void> SessionManager::start_background_loops(SharedSessionManager manager,
                                                       BackgroundPeriods periods) {
  auto executor = co_await asio::this_coro::executor;
  auto guard = co_await manager->lock();
  auto state = co_await guard->state()->lock();
  if (!state->background_handles.empty()) {
    log::debug(kManagerTarget,
               "background loops already running; start_background_loops is a no-op");
    co_return;
  }
  if (!state->background_token) state->background_token.emplace();
  const runtime::CancellationToken token = *state->background_token;
  state->background_handles.push_back(
      runtime::spawn(executor, auto_bwe_loop(guard->clone(), token, periods.auto_bwe)));
  state->background_handles.push_back(
      runtime::spawn(executor, signaling_reconnect_watchdog(token, periods.watchdog)));
  log::info(kManagerTarget, "session background loops started (AUTO BWE 5s + signaling reconnect)");
}

}  // namespace quorin_agent::session
