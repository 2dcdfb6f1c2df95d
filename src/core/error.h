// core/: the base every folder shares: AgentError and Result, configuration, UTF-8, helpers.
// May use: the standard library and GLib only, no other folder.

// The program's one error type and the result alias every fallible operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorin_agent {

class AgentError {
 public:
  // Declaration order is part of the type's contract.
  enum class Kind : std::uint8_t {
    Config,
    Io,
    Http,
    Json,
    Crypto,
    KeyStore,
    NotPaired,
    Backend,
    Certificate,
    Fence,
    Internal,
  };

  static AgentError config(std::string text);
  // Io, Http and Json wrap another component's error: `text` is its display text and `debug`
  // its debug text (defaults to the display text quoted).
  static AgentError io(std::string text, std::string debug = {});
  static AgentError http(std::string text, std::string debug = {});
  static AgentError json(std::string text, std::string debug = {});
  static AgentError crypto(std::string text);
  static AgentError key_store(std::string text);
  static AgentError not_paired();
  static AgentError backend(std::uint16_t status, std::string message);
  static AgentError certificate(std::string text);
  static AgentError fence(std::string text);
  static AgentError internal(std::string text);

  Kind kind() const { return kind_; }
  // The payload text (the wrapped error's display text for Io/Http/Json, `message` for Backend).
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  AgentError(Kind kind, std::string text, std::string debug = {}, std::uint16_t status = 0)
      : kind_(kind), text_(std::move(text)), payload_debug_(std::move(debug)), status_(status) {}

  Kind kind_;
  std::string text_;
  std::string payload_debug_;
  std::uint16_t status_;
};

std::string_view kind_name(AgentError::Kind kind);

// A text in double quotes with the escapes of a debug form: \" \\ \n \r \t \0 and \u{..} for
// other control characters.
std::string quote_debug(std::string_view text);

template <class T>
using Result = std::expected<T, AgentError>;

}  // namespace quorin_agent
