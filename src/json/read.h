// Strict reading of records from a json::Value, with the rules the agent's wire formats share:
// a record is an object (members in any order, unknown names ignored, a known key twice
// rejected, null in an optional field = absent) or an array of its fields in declaration order
// (optional fields may be left off at the end, extra elements rejected); integers must be
// written without fraction or exponent and fit their type; enums are read from their wire text
// or from an object with one member named by it (null or {} as its value), never from a number.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.h"

namespace quorin_agent::json {

template <class T>
using Read = std::expected<T, Error>;

Error invalid_type(const Value& got, std::string_view expected);

Read<std::string> read_string(const Value& v);
Read<bool> read_bool(const Value& v);
Read<std::uint8_t> read_u8(const Value& v);
Read<std::uint16_t> read_u16(const Value& v);
Read<std::uint32_t> read_u32(const Value& v);
Read<std::uint64_t> read_u64(const Value& v);
Read<std::int32_t> read_i32(const Value& v);
Read<std::int64_t> read_i64(const Value& v);
// Any JSON number (integer or not), converted to the floating-point type.
Read<double> read_f64(const Value& v);
Read<float> read_f32(const Value& v);

// Index of the wire value in `wire_values`.
Read<std::size_t> read_enum(const Value& v, std::span<const std::string_view> wire_values);

// A UUID as 32 hex digits, 8-4-4-4-12, {8-4-4-4-12} or urn:uuid:8-4-4-4-12, hex of any case.
using Uuid = std::array<std::uint8_t, 16>;
Read<Uuid> read_uuid(const Value& v);
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated form.
std::string format_uuid(const Uuid& uuid);

// The fields of one record, bound by name (object form) or by position (array form).
class Record {
 public:
  // `fields`: the record's keys in declaration order; `name`: used in error messages.
  static Read<Record> open(const Value& v, std::span<const std::string_view> fields,
                           std::string_view name);
  // The same rules over members or elements already taken apart (used after a tag was removed).
  static Read<Record> from_members(std::span<const Member* const> members,
                                   std::span<const std::string_view> fields, std::string_view name);
  static Read<Record> from_elements(std::span<const Value> elements,
                                    std::span<const std::string_view> fields,
                                    std::string_view name);

  // The value of a field, nullptr when absent. Null is returned as the Null value.
  const Value* get(std::string_view key) const;

  template <class F>
  auto required(std::string_view key, F read) const
      -> Read<typename std::invoke_result_t<F, const Value&>::value_type> {
    const Value* v = get(key);
    if (v == nullptr) return std::unexpected(missing(key));
    return read(*v);
  }

  // Missing or null: nullopt.
  template <class F>
  auto optional(std::string_view key, F read) const
      -> Read<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    const Value* v = get(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = read(*v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

  Error missing(std::string_view key) const;

 private:
  std::vector<const Value*> values_;  // by field position; nullptr = absent
  std::span<const std::string_view> fields_;
  std::string name_;
  bool positional_ = false;
  std::size_t given_ = 0;  // elements given in the array form
};

// A value tagged by `tag_key`: an object whose member `tag_key` (anywhere, exactly once) names
// the variant, or an array whose first element does. `rest` reads the other members/elements.
struct Tagged {
  std::size_t index = 0;                // position of the tag in `tags`
  std::vector<const Member*> members;   // object form: every member but the tag, in order
  std::span<const Value> elements;      // array form: the elements after the tag
  bool positional = false;

  Read<Record> fields(std::span<const std::string_view> field_names, std::string_view name) const;
};
Read<Tagged> read_tagged(const Value& v, std::string_view tag_key,
                         std::span<const std::string_view> tags);

}  // namespace quorin_agent::json
