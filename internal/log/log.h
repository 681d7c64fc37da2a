// The structured process logger.
//
// A record is a message plus key/value attributes at one of four levels (debug < info < warn <
// error). It is written as one line: a JSON object ({"time":…,"level":…,"msg":…,…}) or
// key=value text (time=… level=… msg=… …). `time` is the record's UTC time in RFC 3339 with
// milliseconds, `level` its lower-case level name, `msg` the message; then come the
// attributes of the logger (added with With, oldest first) and those of the call, in order.
//
//   log::Logger logger(std::make_shared<rt::FdWriter>(2), {.level = log::Level::kInfo});
//   log::Logger runner = logger.With({{"runner", name}});
//   runner.Info("runner disabled: it stops requesting jobs", {{"reason", why}});
//
// JSON strings are escaped for any bytes (invalid UTF-8 becomes U+FFFD); text values and keys
// that are empty or hold spaces, quotes, "=", backslashes or unprintable characters are
// written quoted with Go-style escapes, so every record stays on one line.
//
// A Logger is a cheap immutable value, safe to use from many threads. Each record reaches the
// writer in one Write call. Loggers derived with With share the writer and one lock around it,
// so the writer itself need not be thread-safe. Write errors are dropped: a logger has nowhere
// to report them.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);
// "debug", "warn" and "error" select that level; anything else selects info.
Level ParseLevel(std::string_view text);

enum class Format { kJSON, kText };
// "text" selects key=value text; anything else JSON.
Format ParseFormat(std::string_view text);

// An attribute value: text, an integer, a boolean, a number, a duration (written as text such
// as "1m30s", "2.5s" or "750ms") or an error (its message; "no error" is null in JSON, <nil>
// in text).
class Value {
 public:
  using Storage =
      std::variant<std::string, int64_t, uint64_t, bool, double, rt::Duration, rt::Error>;

  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(rt::Error err) : v_(std::move(err)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<rt::Duration>(d)) {}

  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

struct Options {
  Level level = Level::kInfo;  // records below it are dropped
  Format format = Format::kJSON;
  // The time of each record; the system clock when empty. Tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock;
};

namespace internal {
struct Sink;
}

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  // Writes records at options.level and above to `out`.
  explicit Logger(std::shared_ptr<rt::Writer> out, Options options = {});

  // A logger that adds `attrs` to every record, after those this one adds.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::span<const Attr> attrs) const;

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  std::shared_ptr<const internal::Sink> sink_;  // null: writes nothing
  std::string prefix_;  // the With attributes, already rendered in the sink's format
};

}  // namespace brelmoth::log
