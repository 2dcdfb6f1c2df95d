// A text rebuilt once, left to right, with ranges of it replaced by "[redacted]": replacing in
// place would move the rest of the text for each secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorin_agent::log {

class Rebuilt {
 public:
  explicit Rebuilt(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // [start, end) is redacted; ranges come in order and never overlap.
  void redact(std::size_t start, std::size_t end) {
    out_.append(text_, copied_, start - copied_).append(std::string_view("[redacted]"));
    copied_ = end;
    changed_ = true;
  }
  std::string take() && {
    if (!changed_) return std::move(text_);
    out_.append(text_, copied_);
    return std::move(out_);
  }

 private:
  std::string text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

}  // namespace quorin_agent::log
