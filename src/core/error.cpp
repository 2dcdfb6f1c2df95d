/*
 * Builds AgentError values and renders them in two forms: display() gives the user-facing sentence
 * with a kind prefix, and debug() gives a structural form that names the kind and quotes its
 * payload with quote_debug. Each factory fills only the fields its kind uses, leaving the status
 * at zero and the debug payload empty unless they are given. kind_name supplies the names that
 * debug() starts with.
 */
#include "core/error.h"

#include <cstdio>
#include <string>

namespace quorin_agent {

AgentError AgentError::config(std::string text) { return {Kind::Config, std::move(text)}; }
AgentError AgentError::io(std::string text, std::string debug) {
  return {Kind::Io, std::move(text), std::move(debug)};
}
AgentError AgentError::http(std::string text, std::string debug) {
  return {Kind::Http, std::move(text), std::move(debug)};
}
AgentError AgentError::json(std::string text, std::string debug) {
  return {Kind::Json, std::move(text), std::move(debug)};
}
AgentError AgentError::crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
AgentError AgentError::key_store(std::string text) { return {Kind::KeyStore, std::move(text)}; }
// Holds no text; display() and debug() both print fixed forms for this kind.
AgentError AgentError::not_paired() { return {Kind::NotPaired, {}}; }
AgentError AgentError::backend(std::uint16_t status, std::string message) {
  // The message becomes the payload text and the status is kept separately, e.g. backend(403,
  // "forbidden").
  return {Kind::Backend, std::move(message), {}, status};
}
AgentError AgentError::certificate(std::string text) {
  return {Kind::Certificate, std::move(text)};
}
AgentError AgentError::fence(std::string text) { return {Kind::Fence, std::move(text)}; }
AgentError AgentError::internal(std::string text) { return {Kind::Internal, std::move(text)}; }

std::string_view kind_name(AgentError::Kind kind) {
  switch (kind) {
    case AgentError::Kind::Config:
      return "Config";
    case AgentError::Kind::Io:
      return "Io";
    case AgentError::Kind::Http:
      return "Http";
    case AgentError::Kind::Json:
      return "Json";
    case AgentError::Kind::Crypto:
      return "Crypto";
    case AgentError::Kind::KeyStore:
      return "KeyStore";
    case AgentError::Kind::NotPaired:
      return "NotPaired";
    case AgentError::Kind::Backend:
      return "Backend";
    case AgentError::Kind::Certificate:
      return "Certificate";
    case AgentError::Kind::Fence:
      return "Fence";
    case AgentError::Kind::Internal:
      return "Internal";
  }
  // Reached only by a value outside the enumerators, such as one produced by a cast.
  return "Internal";
}

std::string AgentError::display() const {
  switch (kind_) {
    case Kind::Config:
      return "config error: " + text_;
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Http:
      return "http error: " + text_;
    case Kind::Json:
      return "json error: " + text_;
    case Kind::Crypto:
      return "crypto error: " + text_;
    case Kind::KeyStore:
      return "key store error: " + text_;
    case Kind::NotPaired:
      return "not paired \u2014 call `pair_device` first";
    case Kind::Backend:
      // backend(403, "forbidden") displays as "backend rejected request (403): forbidden".
      return "backend rejected request (" + std::to_string(status_) + "): " + text_;
    case Kind::Certificate:
      return "invalid certificate: " + text_;
    case Kind::Fence:
      return "fencing token rejected: " + text_;
    case Kind::Internal:
      return "internal: " + text_;
  }
  return "internal: " + text_;
}

std::string AgentError::debug() const {
  std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::NotPaired:
      return name;
    case Kind::Backend:
      // backend(403, "forbidden") gives Backend { status: 403, message: "forbidden" }.
      return name + " { status: " + std::to_string(status_) + ", message: " + quote_debug(text_) +
             " }";
    case Kind::Io:
    case Kind::Http:
    case Kind::Json:
      // A wrapped error's own debug text is used as is; without one, the display text is quoted,
      // so io("eof") gives Io("eof").
      return name + "(" + (payload_debug_.empty() ? quote_debug(text_) : payload_debug_) + ")";
    default:
      // For example, certificate("expired") gives Certificate("expired").
      return name + "(" + quote_debug(text_) + ")";
  }
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorin_agent
