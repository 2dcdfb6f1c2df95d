// Compact JSON writing with fixed key order: no blanks, texts escaped as the wire formats expect
// (\" \\ \b \t \n \f \r, other control characters as \u00xx, everything else unchanged UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin_agent::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& number(std::uint64_t value);
  Writer& number(std::int64_t value);
  Writer& number(std::uint32_t value) { return number(std::uint64_t{value}); }
  Writer& number(std::int32_t value) { return number(std::int64_t{value}); }
  Writer& number(std::uint16_t value) { return number(std::uint64_t{value}); }
  // Shortest text that reads back as the same float; integral values get ".0"; non-finite
  // values are written as null.
  Writer& f32(float value);
  Writer& f64(double value);
  Writer& boolean(bool value);
  Writer& null();
  // A complete JSON text written as it stands.
  Writer& raw(std::string_view json);

  // Shorthands for one member.
  Writer& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& field(std::string_view name, const char* text) { return key(name).string(text); }
  template <class T>
  Writer& field_number(std::string_view name, T value) {
    return key(name).number(value);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view text);

}  // namespace quorin_agent::json
