// json/: strict reading and writing of the JSON the agent exchanges.
// May use: core/.

// A JSON document read strictly: objects keep every member in order (duplicates included, so the
// reading rules can reject or ignore them per key), and numbers keep whether they were written as
// integers. Parsing is done by nlohmann's SAX reader; this file only builds the tree.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorin_agent::json {

struct Error {
  std::string message;
};

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A number written with a fraction or an exponent (or too large for 64 bits).
struct Float {
  double value;
  friend bool operator==(Float, Float) = default;
};

struct Value {
  std::variant<Null, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object> data;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }

  friend bool operator==(const Value&, const Value&) = default;
};

// One object member. A struct of its own rather than std::pair, whose instantiation would need
// the still incomplete Value above.
struct Member {
  std::string first;
  Value second;

  friend bool operator==(const Member&, const Member&) = default;
};

inline constexpr std::size_t kMaxDepth = 128;

// One JSON value, optionally surrounded by blanks, tabs, line feeds and carriage returns.
// Nesting deeper than kMaxDepth is rejected. Non-negative integers are held as uint64_t,
// negative ones as int64_t.
std::expected<Value, Error> parse(std::string_view text);

// "an integer `5`", "a string \"x\"", ... for error messages.
std::string describe(const Value& value);

}  // namespace quorin_agent::json
