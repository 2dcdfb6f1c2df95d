// list_monitors against an X server of its own with two screens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/monitors.h"
#include "support/test_support.h"

extern char** environ;

namespace quorin_agent::commands {
namespace {

// An Xvfb with a 640x480 screen 0 and an 800x600 screen 1, ended with the object.
class TwoScreenServer {
 public:
  TwoScreenServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: the server would otherwise reset, and refuse connections, after each client.
    const char* argv[] = {"Xvfb",     "-displayfd", "3",    "-nolisten",  "tcp",
                          "-noreset", "-screen",    "0",    "640x480x24", "-screen",
                          "1",        "800x600x24", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 10000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~TwoScreenServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(MonitorScreens, OnlyTheDefaultScreenIsReportedAsIndexZero) {
  TwoScreenServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  struct Case {
    std::string screen;
    MonitorInfo expected;
  };
  const Case cases[] = {
      {".0", {0, "X11 root", 640, 480, true}},
      {".1", {0, "X11 root", 800, 600, true}},
      {"", {0, "X11 root", 640, 480, true}},
      // A default screen the display does not have.
      {".2", fallback_monitor()},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("DISPLAY", server.display() + c.screen);
    EXPECT_EQ(monitors_json(list_monitors()), monitors_json({c.expected}))
        << server.display() + c.screen;
  }
}

}  // namespace
}  // namespace quorin_agent::commands