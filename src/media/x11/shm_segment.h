// A System V shared-memory segment mapped into this process and attached to an X server
// (MIT-SHM), which the server writes images into.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace quorin_agent::media::x11 {

class ShmSegment {
 public:
  // Creates a segment of `size` bytes and has the server behind `connection` attach it for
  // writing; on failure, why (nothing is left behind). The segment is marked for removal as soon
  // as the server has attached it, so it disappears with the last of the two attachments even if
  // this process dies.
  static std::expected<ShmSegment, std::string> attach(xcb_connection_t* connection,
                                                       std::size_t size);

  ShmSegment() = default;
  // Asks the server to detach (sent with the connection's next flush) and unmaps it here. The
  // connection must still be open, broken or not.
  ~ShmSegment();
  ShmSegment(ShmSegment&& other) noexcept;
  ShmSegment& operator=(ShmSegment&& other) noexcept;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  xcb_shm_seg_t id() const { return id_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release();

  xcb_connection_t* connection_ = nullptr;
  xcb_shm_seg_t id_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorin_agent::media::x11
