/*
 * Builds compact JSON into one string, appending text as the calls arrive. Every key and value
 * first goes through before_value, which uses a flag stack with one entry per open container to
 * put commas between siblings. A key sets after_key_ so its value gets no comma. Callers must
 * balance each begin with its end and follow each key with exactly one value.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorin_agent::json {
namespace {

template <class F>
void append_float(std::string& out, F value) {
  // NaN and infinities have no JSON form, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // to_chars with no format gives the shortest text that reads back to the same value; 64 bytes
  // hold any float or double in that form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // 3.0 prints as "3", which would read back as an integer, so ".0" is added to give "3.0". Text
  // like "1e+20" already has an exponent and is left as it is.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void Writer::before_value() {
  // The key already placed this member's comma, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level, with no open container, nothing comes before a value.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // The closed container's flag is popped, so the enclosing container's comma state applies again.
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::f32(float value) {
  before_value();
  append_float(out_, value);
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  append_float(out_, value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace quorin_agent::json
