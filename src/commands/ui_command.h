// What a UI command body works with: its arguments, read by key with the strict JSON readers, and
// its outcome, a JSON result or a failure text.
//
// An asynchronous command reads every argument first and returns the argument's error text
// as its failure before doing anything else:
//
//   awaitable<Outcome> stop_recording_command(shell::AppHandle app, CommandArgs args) {
//     auto id = args.required("recordingId", json::read_string);
//     if (!id) co_return failure(id.error());
//     ...
//   }
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/read.h"
#include "json/value.h"

namespace quorin_agent::commands {

// The command's result as JSON text, or its failure text.
using Outcome = std::expected<std::string, std::string>;

inline Outcome success(std::string json) { return Outcome(std::move(json)); }
inline Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

class CommandArgs {
 public:
  CommandArgs(std::string command, json::Value args)
      : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }
  const json::Value& value() const { return args_; }

  // The argument `key`, converted by `read` (a json::read_* function or a record reader).
  // Missing, null or of the wrong type: the shell's rejection text naming command and argument.
  template <class F>
  auto required(std::string_view key, F read) const
      -> std::expected<typename std::invoke_result_t<F, const json::Value&>::value_type,
                       std::string> {
    const json::Value* v = find(key);
    if (v == nullptr) return std::unexpected(missing_text(key));
    auto r = read(*v);
    if (!r) return std::unexpected(invalid_text(key, r.error()));
    return std::move(*r);
  }

  // Missing or null: nullopt.
  template <class F>
  auto optional(std::string_view key, F read) const -> std::expected<
      std::optional<typename std::invoke_result_t<F, const json::Value&>::value_type>,
      std::string> {
    using T = typename std::invoke_result_t<F, const json::Value&>::value_type;
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = read(*v);
    if (!r) return std::unexpected(invalid_text(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

 private:
  // nullptr when absent, and when the arguments are not an object at all.
  const json::Value* find(std::string_view key) const;
  std::string missing_text(std::string_view key) const;
  std::string invalid_text(std::string_view key, const json::Error& error) const;

  std::string command_;
  json::Value args_;
};

}  // namespace quorin_agent::commands
