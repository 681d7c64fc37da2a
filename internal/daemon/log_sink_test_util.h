// A process-log sink for daemon tests: collects what the daemon writes and lets a test wait for
// a text to appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/rt/io.h"

namespace brelmoth::daemon::testutil {

class LogSink : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    cv_.notify_all();
    return {};
  }
  // Waits up to a generous limit for `text`; false when it never came.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return data_.find(text) != std::string::npos; });
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
};

}  // namespace brelmoth::daemon::testutil
