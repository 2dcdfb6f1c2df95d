/*
 * Turns events into lines (UTC timestamp, padded level, escaped message, then name=value fields),
 * runs each finished line through redaction, and hands it to the logger's sink. The process-wide
 * logger is an atomic pointer that only the first install sets, and it is never freed. The free
 * functions load that pointer and drop every event while it is null. logger_from_env takes the
 * filter from QUORIN_LOG and colour from NO_COLOR, and its sink writes each line to stdout under a
 * mutex.
 */
#include <atomic>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/error.h"
#include "core/utf8.h"
#include "log/key_material.h"
#include "log/log.h"

namespace quorin_agent::log {
namespace {

// Terminal style sequences, used only when colour is on; each styled part ends with kReset so no
// style carries into the next part.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  // Reached only by a value outside the five enumerators, which then gets no colour.
  return "";
}

// Bare values and messages are written as they are, except control characters, which are
// escaped as in quoted values: outside text (ids, reasons, library messages) can neither end the
// line early and forge another one, nor send escape sequences to a terminal.
void append_plain(std::string& line, std::string_view text) {
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass through, so multi-byte UTF-8 text stays intact; only ASCII controls
    // and DEL are escaped.
    if (c >= 0x20 && c != 0x7f) {
      line.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\0':
        line += "\\0";
        break;
      default: {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        line += buf;
      }
    }
  }
}

std::string timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // time_point_cast truncates toward zero: for 1.5 s before the epoch it gives -1 s, which is
  // later than `when`, so it steps to -2 s and micros is 500000, giving
  // "1969-12-31T23:59:58.500000Z".
  if (secs > when) secs -= seconds(1);  // floor for times before the epoch
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  char buf[40];
  // If the time cannot be converted or formatted, a fixed placeholder is printed instead of a
  // partial date.
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    return "<unknown time>";
  }
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06lldZ", buf, static_cast<long long>(micros));
  return out;
}

// The installed log lives for the rest of the process once set.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

namespace {

template <std::floating_point T>
Field floating(std::string_view name, T value) {
  char buf[64];
  // If to_chars fails, `end` is ignored and the text is empty.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc{} ? end : buf);
  // Shortest round-trip output can look like an integer: 3.0 prints "3" and becomes "3.0". Output
  // with a fraction or an exponent is left alone, and so are NaN and infinity.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return {name, text, false};
}

}  // namespace

Field num(std::string_view name, double value) { return floating(name, value); }
Field num(std::string_view name, float value) { return floating(name, value); }

Logger::Logger(Filter filter, bool colour, Sink sink)
    : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)) {}

std::string Logger::format(Level level, std::string_view message, std::span<const Field> fields,
                           std::chrono::system_clock::time_point when) const {
  std::string line;
  // Only a size guess for the prefix and the message; fields grow the string as needed.
  line.reserve(64 + message.size());
  if (colour_) {
    line.append(kDim).append(timestamp(when)).append(kReset).push_back(' ');
    line.append(level_colour(level)).append(padded_name(level)).append(kReset).push_back(' ');
  } else {
    line.append(timestamp(when)).push_back(' ');
    line.append(padded_name(level)).push_back(' ');
  }
  append_plain(line, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    if (colour_) {
      line.append(kItalic).append(f.name).append(kReset).append(kDim).append("=").append(kReset);
    } else {
      line.append(f.name).push_back('=');
    }
    if (f.quoted) {
      line.append(quote_debug(f.value));
    } else {
      append_plain(line, f.value);
    }
  }
  line.push_back('\n');
  // On the finished line, so that no source and no escaping of the way here can bring a secret
  // past it.
  return redact_key_material(std::move(line));
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) const {
  // Checked here as well, so a Logger used directly still honours its filter; the clock is read
  // only for lines that pass.
  if (!enabled(level, target)) return;
  sink_(format(level, message, fields, std::chrono::system_clock::now()));
}

std::unique_ptr<Logger> logger_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  // A NO_COLOR that is not valid text counts as unset.
  bool colour = no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
  auto filter = Filter::from_env_value(std::getenv("QUORIN_LOG"));
  // The mutex sits in a shared_ptr so the lambda stays copyable for std::function. Holding it
  // keeps lines from different threads from interleaving, and each line is flushed at once.
  auto sink = [mutex = std::make_shared<std::mutex>()](std::string_view line) {
    std::lock_guard lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return std::make_unique<Logger>(std::move(filter), colour, std::move(sink));
}

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // Only the first call swaps in its pointer; on failure the unique_ptr still owns the rejected
  // logger and destroys it on return.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  logger.release();  // owned by the process from now on
  return true;
}

std::optional<Level> most_verbose_under(std::string_view prefix) {
  // The acquire load pairs with the exchange in install, so a reader that sees the pointer also
  // sees the fully built Logger.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr ? logger->most_verbose_under(prefix) : std::nullopt;
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->write(level, target, message, std::span(fields.begin(), fields.size()));
  }
}

}  // namespace quorin_agent::log
