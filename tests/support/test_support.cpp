/*
 * Provides process helpers for tests. run_process forks and execs a program with a changed
 * environment, collects its stdout and stderr through pipes, and reports how it ended. ExecStrings
 * keeps the strings and a null-terminated pointer array alive for execve. ScopedEnv sets or
 * removes one variable and restores it when destroyed. make_temp_dir creates a fresh directory
 * under the build tree.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quorin_agent::test {
namespace {

// A child built with a sanitizer ends its report with such a summary on standard error. It fails
// the test that ran the child, whatever the test checks of the child's exit.
void fail_on_sanitizer_report(const std::string& program, const std::string& err) {
  // Each summary is searched for anywhere in the child's whole stderr.
  constexpr std::string_view kSummaries[] = {"SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer",
                                             "SUMMARY: UndefinedBehaviorSanitizer",
                                             "SUMMARY: ThreadSanitizer"};
  for (const auto summary : kSummaries) {
    if (err.find(summary) != std::string::npos) {
      ADD_FAILURE() << program << " reported a fault:\n" << err;
      return;
    }
  }
}

// This process's environment with the variables of `changes` set or removed.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  // A name is the text before the first '='. Names found in `changes` are dropped here, and only
  // those with a value are added back below, so nullopt removes a variable: {HOME: "/x", PATH:
  // nullopt} yields HOME=/x and no PATH.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

ExecStrings::ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
  // The pointers point into strings_, so they are taken only after strings_ is fully built.
  for (auto& text : strings_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // previous_ stays empty when the variable was unset, so the destructor unsets it rather than
  // setting it to an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes the pipe ends in the child at execve, while the dup2 copies on stdout and
  // stderr, which lack the flag, stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Both arrays are built before fork, so the child does nothing but dup2, execve and _exit.
  const ExecStrings args(argv);
  const ExecStrings env(environment_with(options.env));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(args.get()[0], args.get(), env.get());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // 127 is the child's exit status when execve fails.
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool stop_sent = false;
  // The loop runs until both pipes reach end of file, or until the deadline passes or poll fails.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Each poll waits at most 200 ms, so the deadline and the stop text are checked again at least
    // that often.
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200))) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so a closed pipe is read, returns 0, and is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
    // Once stdout holds the text, SIGTERM is sent once and the deadline shrinks to at most 5 s
    // later, after which the child gets SIGKILL.
    if (!stop_sent && options.stop_when_out_contains &&
        result.out.find(*options.stop_when_out_contains) != std::string::npos) {
      ::kill(pid, SIGTERM);
      stop_sent = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // waitpid also reaps a child that got SIGKILL; exit_code is set only on a normal exit, and
  // signal only when a signal ended it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // Even a run that timed out fails the test if its stderr holds a sanitizer summary.
  fail_on_sanitizer_report(argv[0], result.err);
  return result;
}

std::string make_temp_dir(const std::string& prefix) {
  // The result of mkdir is not checked, so an existing tmp directory is reused; mkdtemp then
  // replaces XXXXXX with a unique suffix.
  std::string pattern = std::string(QUORIN_BUILD_DIR) + "/tmp";
  ::mkdir(pattern.c_str(), 0700);
  pattern += "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace quorin_agent::test
