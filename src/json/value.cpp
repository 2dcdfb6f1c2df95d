/*
 * Turns JSON text into a Value tree. parse rejects a leading byte-order mark, then runs nlohmann's
 * strict SAX parser with a TreeBuilder as its handler. The builder's callbacks push each opened
 * container on a stack, attach every finished scalar or container to the innermost open one, and
 * keep the outermost as the root. A parse error stops the run with nlohmann's description plus a
 * line and column counted over the input. describe renders one value for error messages.
 */
#include "json/value.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorin_agent::json {
namespace {

// Builds a Value tree from SAX events. Containers under construction sit on a stack; a pending
// key waits for its value.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  bool null() override { return add(Value{Null{}}); }
  bool boolean(bool v) override { return add(Value{v}); }
  bool number_integer(number_integer_t v) override {
    // nlohmann can report non-negative integers here too. Storing them as uint64_t gives each
    // non-negative integer one alternative, so 5 compares equal to 5 whichever callback delivered
    // it.
    return v >= 0 ? add(Value{static_cast<std::uint64_t>(v)}) : add(Value{std::int64_t{v}});
  }
  bool number_unsigned(number_unsigned_t v) override { return add(Value{std::uint64_t{v}}); }
  // The number's source text is dropped; only the double is kept.
  bool number_float(number_float_t v, const string_t&) override { return add(Value{Float{v}}); }
  bool string(string_t& v) override { return add(Value{std::move(v)}); }
  // Returning false stops the parse. No message is set here, so result falls back to "invalid
  // JSON".
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value{Object{}}); }
  // Keys are stacked rather than held in one slot. An object nested under a key opens before that
  // key is used, and the inner object's keys must not overwrite it. add pops the key when it
  // attaches the member.
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = syntax_message(ex) + at(position);
    return false;
  }

  // ok is false when parse_error, open or binary stopped the run. The generic message covers a
  // stop that recorded no text.
  std::expected<Value, Error> result(bool ok) {
    if (!ok || !root_) {
      if (error_.empty()) error_ = "invalid JSON";
      return std::unexpected(Error{std::move(error_)});
    }
    return std::move(*root_);
  }

 private:
  bool open(Value container) {
    // Counts open containers. With kMaxDepth already on the stack, the next start_object or
    // start_array fails and parsing stops.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    // The finished container is popped and then attached to its parent or made the root, exactly
    // like a scalar.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    // An empty stack means this value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    // Inside an object, each value pairs with the most recently pushed key. Members are appended
    // in text order, and duplicate names are kept.
    if (auto* obj = std::get_if<Object>(&parent.data)) {
      obj->push_back(Member{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    } else {
      std::get<Array>(parent.data).push_back(std::move(v));
    }
    return true;
  }

  // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line 1,
  // column 2: "; keep only the description after it. A number too large for a double is its
  // out_of_range.406, whose text is nothing but that prefix and the number.
  static std::string syntax_message(const nlohmann::detail::exception& ex) {
    if (ex.id == 406) return "number out of range";
    std::string what = ex.what();
    // The description follows the first ": ". A message without one loses only a leading
    // "[json.exception.…] " tag; any other text is kept whole.
    auto colon = what.find(": ");
    if (colon != std::string::npos) return what.substr(colon + 2);
    auto tag_end = what.find("] ");
    return what.starts_with("[json.exception.") && tag_end != std::string::npos
               ? what.substr(tag_end + 2)
               : what;
  }

  std::string at(std::size_t position) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // Only a view, so the text given to the constructor must outlive the builder; parse keeps both
  // within one call.
  std::string_view text_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte-order mark; JSON allows only whitespace there.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{"byte-order mark before the value at line 1 column 1"});
  }
  TreeBuilder builder(text);
  // strict mode fails on anything but whitespace after the first value. With ignore_comments
  // false, comments are errors too.
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  return builder.result(ok);
}

std::string describe(const Value& value) {
  struct Visitor {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true`" : "false`"); }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(Float f) const {
      char buf[40];
      // %.17g prints enough digits to identify the double exactly, e.g. 0.1 shows as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", f.value);
      return std::string("floating point `") + buf + "`";
    }
    std::string operator()(const std::string& s) const { return "string " + quote_debug(s); }
    // Containers are named by kind only, so a message stays short whatever the container holds.
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.data);
}

}  // namespace quorin_agent::json
