#include "json/read.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/error.h"

namespace quorin_agent::json {
namespace {

std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

template <class T>
Read<T> read_unsigned(const Value& v, std::string_view type_name) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u <= std::numeric_limits<T>::max()) return static_cast<T>(*u);
    return std::unexpected(Error{"invalid value: integer `" + std::to_string(*u) + "`, expected " +
                                 std::string(type_name)});
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    return std::unexpected(Error{"invalid value: integer `" + std::to_string(*i) + "`, expected " +
                                 std::string(type_name)});
  }
  return std::unexpected(invalid_type(v, type_name));
}

template <class T>
Read<T> read_signed(const Value& v, std::string_view type_name) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(Error{"invalid value: integer `" + std::to_string(*u) + "`, expected " +
                                 std::string(type_name)});
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    if (*i >= std::numeric_limits<T>::min()) return static_cast<T>(*i);
    return std::unexpected(Error{"invalid value: integer `" + std::to_string(*i) + "`, expected " +
                                 std::string(type_name)});
  }
  return std::unexpected(invalid_type(v, type_name));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error invalid_type(const Value& got, std::string_view expected) {
  return Error{"invalid type: " + describe(got) + ", expected " + std::string(expected)};
}

Read<std::string> read_string(const Value& v) {
  if (const auto* s = v.string()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}

Read<bool> read_bool(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.data)) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Read<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Read<std::int32_t> read_i32(const Value& v) { return read_signed<std::int32_t>(v, "i32"); }
Read<std::int64_t> read_i64(const Value& v) { return read_signed<std::int64_t>(v, "i64"); }

Read<double> read_f64(const Value& v) {
  if (const auto* f = std::get_if<Float>(&v.data)) return f->value;
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) return static_cast<double>(*i);
  return std::unexpected(invalid_type(v, "f64"));
}

Read<float> read_f32(const Value& v) {
  auto d = read_f64(v);
  if (!d) return std::unexpected(invalid_type(v, "f32"));
  return static_cast<float>(*d);
}

Read<std::size_t> read_enum(const Value& v, std::span<const std::string_view> wire_values) {
  const std::string* name = v.string();
  if (const auto* obj = v.object()) {
    if (obj->size() != 1) {
      return std::unexpected(Error{"invalid value: " + describe(v) +
                                   ", expected an enum variant as a map with one key"});
    }
    const Value& inner = obj->front().second;
    const auto* inner_obj = inner.object();
    if (!inner.is_null() && !(inner_obj && inner_obj->empty())) {
      return std::unexpected(invalid_type(inner, "unit variant"));
    }
    name = &obj->front().first;
  }
  if (name == nullptr) return std::unexpected(invalid_type(v, "a variant name"));
  auto it = std::find(wire_values.begin(), wire_values.end(), *name);
  if (it == wire_values.end()) {
    return std::unexpected(Error{"unknown variant `" + *name + "`, expected one of " +
                                 list_names(wire_values)});
  }
  return static_cast<std::size_t>(it - wire_values.begin());
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string_view hex;
  if (text.size() == 32) {
    hex = text;
  } else if (text.size() == 36) {
    hex = text;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    hex = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    hex = text.substr(9);
  } else {
    return std::nullopt;
  }
  const bool hyphenated = hex.size() == 36;
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (hex[i] != '-') return std::nullopt;
      continue;
    }
    int h = hex_value(hex[i]);
    if (h < 0) return std::nullopt;
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 ? h : h << 4));
    ++digit;
  }
  return out;
}

std::string format_uuid(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0xf]);
  }
  return out;
}

Read<Uuid> read_uuid(const Value& v) {
  const std::string* s = v.string();
  if (s == nullptr) return std::unexpected(invalid_type(v, "a UUID string"));
  if (auto uuid = parse_uuid(*s)) return *uuid;
  return std::unexpected(Error{"invalid value: " + describe(v) + ", expected a UUID"});
}

Read<Record> Record::open(const Value& v, std::span<const std::string_view> fields,
                          std::string_view name) {
  if (const auto* obj = v.object()) {
    std::vector<const Member*> members;
    members.reserve(obj->size());
    for (const auto& m : *obj) members.push_back(&m);
    return from_members(members, fields, name);
  }
  if (const auto* arr = v.array()) return from_elements(*arr, fields, name);
  return std::unexpected(invalid_type(v, "struct " + std::string(name)));
}

Read<Record> Record::from_members(std::span<const Member* const> members,
                                  std::span<const std::string_view> fields,
                                  std::string_view name) {
  Record r;
  r.fields_ = fields;
  r.name_ = std::string(name);
  r.values_.assign(fields.size(), nullptr);
  for (const Member* m : members) {
    auto it = std::find(fields.begin(), fields.end(), m->first);
    if (it == fields.end()) continue;  // unknown names are ignored, whatever their value
    auto& slot = r.values_[static_cast<std::size_t>(it - fields.begin())];
    if (slot != nullptr) return std::unexpected(Error{"duplicate field `" + m->first + "`"});
    slot = &m->second;
  }
  return r;
}

Read<Record> Record::from_elements(std::span<const Value> elements,
                                   std::span<const std::string_view> fields,
                                   std::string_view name) {
  if (elements.size() > fields.size()) {
    return std::unexpected(Error{"invalid length " + std::to_string(elements.size()) +
                                 ", expected struct " + std::string(name) + " with " +
                                 std::to_string(fields.size()) + " elements"});
  }
  Record r;
  r.fields_ = fields;
  r.name_ = std::string(name);
  r.positional_ = true;
  r.given_ = elements.size();
  r.values_.assign(fields.size(), nullptr);
  for (std::size_t i = 0; i < elements.size(); ++i) r.values_[i] = &elements[i];
  return r;
}

const Value* Record::get(std::string_view key) const {
  auto it = std::find(fields_.begin(), fields_.end(), key);
  if (it == fields_.end()) return nullptr;
  return values_[static_cast<std::size_t>(it - fields_.begin())];
}

Error Record::missing(std::string_view key) const {
  if (positional_) {
    return Error{"invalid length " + std::to_string(given_) + ", expected struct " + name_ +
                 " with " + std::to_string(fields_.size()) + " elements"};
  }
  return Error{"missing field `" + std::string(key) + "`"};
}

Read<Record> Tagged::fields(std::span<const std::string_view> field_names,
                            std::string_view name) const {
  return positional ? Record::from_elements(elements, field_names, name)
                    : Record::from_members(members, field_names, name);
}

Read<Tagged> read_tagged(const Value& v, std::string_view tag_key,
                         std::span<const std::string_view> tags) {
  Tagged t;
  const Value* tag = nullptr;
  if (const auto* obj = v.object()) {
    for (const auto& m : *obj) {
      if (m.first == tag_key) {
        if (tag != nullptr) {
          return std::unexpected(Error{"duplicate field `" + std::string(tag_key) + "`"});
        }
        tag = &m.second;
      } else {
        t.members.push_back(&m);
      }
    }
    if (tag == nullptr) return std::unexpected(Error{"missing field `" + std::string(tag_key) + "`"});
  } else if (const auto* arr = v.array()) {
    if (arr->empty()) {
      return std::unexpected(Error{"invalid length 0, expected a tag as the first element"});
    }
    tag = &arr->front();
    t.elements = std::span<const Value>(*arr).subspan(1);
    t.positional = true;
  } else {
    return std::unexpected(invalid_type(v, "an internally tagged enum"));
  }
  const std::string* name = tag->string();
  if (name == nullptr) return std::unexpected(invalid_type(*tag, "a variant identifier"));
  auto it = std::find(tags.begin(), tags.end(), *name);
  if (it == tags.end()) {
    return std::unexpected(
        Error{"unknown variant `" + *name + "`, expected one of " + list_names(tags)});
  }
  t.index = static_cast<std::size_t>(it - tags.begin());
  return t;
}

}  // namespace quorin_agent::json
