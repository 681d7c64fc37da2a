/*
 * Builds each record as one complete line and hands it to the writer in a single call. Loggers
 * derived from one another share one Sink through a pointer to const; its options do not change
 * after construction and are read without the lock. With renders its attributes once into prefix_,
 * and Log copies that text between the message and the call's own attributes.
 */
#include "internal/log/log.h"

#include <mutex>

#include "internal/log/encode.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::log {

namespace internal {

// What a logger and every logger derived from it share.
struct Sink {
  std::shared_ptr<rt::Writer> out;
  Options options;
  mutable std::mutex mu;  // serializes out->Write

  std::chrono::system_clock::time_point now() const {
    // The clock runs outside the lock, so one set in the options must bear calls from several
    // threads at once.
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }
  void appendAttr(std::string& line, const Attr& attr) const {
    if (options.format == Format::kJSON) {
      AppendJSONAttr(line, attr);
    } else {
      AppendTextAttr(line, attr);
    }
  }
};

}  // namespace internal

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "info";
}

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Format ParseFormat(std::string_view text) { return text == "text" ? Format::kText : Format::kJSON; }

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<rt::Writer> out, Options options) {
  // sink_ stays null, which makes Enabled return false and Log return at once.
  if (!out) return;
  auto sink = std::make_shared<internal::Sink>();
  sink->out = std::move(out);
  sink->options = std::move(options);
  sink_ = std::move(sink);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::span<const Attr>(attrs.begin(), attrs.size()));
}

Logger Logger::With(std::span<const Attr> attrs) const {
  Logger derived = *this;
  if (sink_) {
    for (const Attr& attr : attrs) sink_->appendAttr(derived.prefix_, attr);
  }
  return derived;
}

bool Logger::Enabled(Level level) const {
  return sink_ && static_cast<int>(level) >= static_cast<int>(sink_->options.level);
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  const internal::Sink& sink = *sink_;
  std::string time = rt::FormatRFC3339(sink.now(), rt::Fraction::kMillis);
  std::string line;
  line.reserve(96 + msg.size() + prefix_.size() + attrs.size() * 32);
  if (sink.options.format == Format::kJSON) {
    line.append("{\"time\":\"").append(time).append("\",\"level\":\"");
    line.append(LevelName(level)).append("\",\"msg\":");
    internal::AppendJSONString(line, msg);
  } else {
    line.append("time=").append(time).append(" level=").append(LevelName(level));
    line.append(" msg=");
    internal::AppendTextString(line, msg);
  }
  // prefix_ already starts with its separator, a comma or a space, unless it is empty.
  line.append(prefix_);
  for (const Attr& attr : attrs) sink.appendAttr(line, attr);
  line.append(sink.options.format == Format::kJSON ? "}\n" : "\n");

  // Taken only for the write, so threads format in parallel. As the time is read earlier, lines
  // can reach the writer slightly out of time order.
  std::lock_guard lock(sink.mu);
  (void)sink.out->Write(line);
}

}  // namespace brelmoth::log
