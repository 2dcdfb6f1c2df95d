// A lane's job whose socket is shut down to cut it short. xcb writes the requests it still holds
// on the next call, so the job writes to the shut-down socket: that write must fail, not raise
// SIGPIPE, whose default action ends the whole agent (a session stopped while its input injector
// was opening did just that).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "media/x11/x11_lane.h"
#include "runtime/runtime.h"

namespace quorin_agent::media::x11 {
namespace {

using namespace std::chrono_literals;

class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_.data()) != 0) fds_ = {-1, -1};
  }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int job_end() const { return fds_[0]; }

 private:
  std::array<int, 2> fds_{};
};

TEST(X11Lane, AJobCutShortMayStillWriteToItsSocketAndTheProcessGoesOn) {
  SocketPair sockets;
  ASSERT_TRUE(sockets.ok());
  runtime::Runtime rt(1);
  std::promise<void> entered;
  std::promise<int> write_error;  // errno of the write after the cut, 0 when it succeeded
  auto lane = std::make_unique<Lane>(std::make_shared<std::atomic<int>>(0), "lane-test");
  const int fd = sockets.job_end();
  auto body = [fd, &entered, &write_error](LaneJob& job) {
    if (!job.enter_request(fd)) {
      write_error.set_value(-1);
      return 0;
    }
    entered.set_value();
    char byte = 0;
    (void)::read(fd, &byte, 1);  // returns once the socket is shut down
    const ssize_t written = ::write(fd, "x", 1);
    write_error.set_value(written < 0 ? errno : 0);
    job.leave_request();
    return 0;
  };
  // A limit far beyond the test's waits: the cut comes from the lane going, as in a teardown.
  auto awaited = asio::co_spawn(rt.executor(), lane->run(body, 60s), asio::use_future);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  lane.reset();  // abandons the running job, shutting its socket down

  auto error = write_error.get_future();
  ASSERT_EQ(error.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error.get(), EPIPE);
  ASSERT_EQ(awaited.wait_for(10s), std::future_status::ready);
  // The awaiting task is woken by the job's end, not by its limit, and takes its result.
  EXPECT_TRUE(awaited.get().has_value());
}

}  // namespace
}  // namespace quorin_agent::media::x11
