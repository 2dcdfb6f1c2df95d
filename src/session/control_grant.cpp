#include "session/control_grant.h"

namespace quorin_agent::session {

awaitable<bool> ControlGrantState::advance_watermark(std::string screen_share_id,
                                                     std::uint64_t sequence_no) {
  auto watermarks = co_await watermarks_.write();
  auto it = watermarks->find(screen_share_id);
  // A stored 0 blocks nothing: the next grant is accepted whatever its number.
  if (it != watermarks->end() && it->second != 0 && sequence_no <= it->second) co_return false;
  watermarks->insert_or_assign(std::move(screen_share_id), sequence_no);
  co_return true;
}

awaitable<void> ControlGrantState::remove_watermark(std::string screen_share_id) {
  auto watermarks = co_await watermarks_.write();
  watermarks->erase(screen_share_id);
}

awaitable<std::optional<std::uint64_t>> ControlGrantState::watermark(std::string screen_share_id) {
  auto watermarks = co_await watermarks_.read();
  auto it = watermarks->find(screen_share_id);
  if (it == watermarks->end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace quorin_agent::session
