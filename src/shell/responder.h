// The answer side of one command invocation: resolved once with a JSON text or rejected once with
// a failure text. Callable from any thread; a responder bound to a main context delivers the
// answer (and releases its callbacks) on that context's thread.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorin_agent::shell {

inline constexpr std::string_view kUnansweredText = "the command ended without an answer";

class Responder {
 public:
  using Resolve = std::function<void(std::string json)>;
  using Reject = std::function<void(std::string text)>;

  // Answers run on the thread that gives them.
  Responder(Resolve resolve, Reject reject);
  // Answers run on `context`'s thread (through g_main_context_invoke).
  Responder(GMainContext* context, Resolve resolve, Reject reject);

  // The first answer wins; later ones are ignored and return false. A responder whose last copy
  // is dropped unanswered rejects with kUnansweredText, so no caller waits forever.
  bool resolve(std::string json) const;
  bool reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorin_agent::shell
