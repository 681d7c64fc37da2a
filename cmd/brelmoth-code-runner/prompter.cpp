#include "cmd/brelmoth-code-runner/prompter.h"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <ostream>

#include "cmd/brelmoth-code-runner/file_input.h"
#include "internal/util/strings.h"

namespace brelmoth::cli {
namespace {

constexpr size_t kReadChunk = 4096;
// A console line is far shorter; this only bounds what a stuck input can make us hold.
constexpr size_t kMaxAnswer = 65536;

// Signals that end the process by default while a hidden answer is read.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// State of the one hidden read in progress, for the signal handler (only async-signal-safe
// calls there). Written only while none of kEndingSignals has our handler.
int g_console = -1;
termios g_console_mode;
struct sigaction g_previous[std::size(kEndingSignals)];

// Gives the console its echo back, puts the previous disposition back and signals again, so
// that the signal ends the process as it would have.
void restoreConsoleAndResignal(int signal) {
  const int saved_errno = errno;
  ::tcsetattr(g_console, TCSANOW, &g_console_mode);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  ::raise(signal);  // delivered once this handler returns
  errno = saved_errno;
}

// Echo off for its lifetime; the console mode comes back also when a signal ends the process.
class HiddenInput {
 public:
  static rt::Result<std::unique_ptr<HiddenInput>> Start(int fd) {
    termios saved;
    if (::tcgetattr(fd, &saved) != 0) return rt::Fail(rt::OsError(errno));
    auto guard = std::unique_ptr<HiddenInput>(new HiddenInput(fd, saved));
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Keep the line editing of the console; only the echo goes.
    hidden.c_lflag |= ICANON;
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return rt::Fail(rt::OsError(errno));
    return guard;
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  ~HiddenInput() {
    ::tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    }
  }

 private:
  HiddenInput(int fd, const termios& saved) : fd_(fd), saved_(saved) {
    g_console = fd;
    g_console_mode = saved;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
      // An ignored signal ends nothing, so it needs no restore.
      if (g_previous[i].sa_handler == SIG_IGN) continue;
      struct sigaction restore {};
      restore.sa_handler = restoreConsoleAndResignal;
      ::sigemptyset(&restore.sa_mask);
      for (int s : kEndingSignals) ::sigaddset(&restore.sa_mask, s);
      installed_[i] = ::sigaction(kEndingSignals[i], &restore, nullptr) == 0;
    }
  }

  int fd_;
  termios saved_;
  bool installed_[std::size(kEndingSignals)] = {};
};

}  // namespace

std::optional<Prompter> Prompter::New(std::istream& in, std::ostream& out, bool non_interactive) {
  if (non_interactive) return std::nullopt;
  auto* file = dynamic_cast<FileInput*>(&in);
  if (file == nullptr) return std::nullopt;
  termios mode;
  if (::tcgetattr(file->Fd(), &mode) != 0) return std::nullopt;
  return Prompter(file->Fd(), out);
}

rt::Result<std::string> Prompter::readLine() {
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != buffered_.npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (buffered_.size() > kMaxAnswer) {
      return rt::Fail(rt::Errorf("read answer: longer than {} bytes", kMaxAnswer));
    }
    char chunk[kReadChunk];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Fail(rt::Wrap(rt::OsError(errno), "read answer"));
    if (n == 0) return std::exchange(buffered_, std::string());  // the end ends the line
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

rt::Result<std::string> Prompter::Line(std::string_view label, std::string_view default_value) {
  if (default_value.empty()) {
    *out_ << label << ": " << std::flush;
  } else {
    *out_ << label << " [" << default_value << "]: " << std::flush;
  }
  auto line = readLine();
  if (!line) return line;
  std::string answer(util::TrimSpace(*line));
  return answer.empty() ? std::string(default_value) : answer;
}

rt::Result<std::string> Prompter::Secret(std::string_view label) {
  *out_ << label << " (input hidden): " << std::flush;
  rt::Result<std::string> line;
  {
    auto hidden = HiddenInput::Start(fd_);
    if (!hidden) return rt::Fail(rt::Wrap(hidden.error(), "read answer"));
    line = readLine();
  }
  *out_ << '\n' << std::flush;
  if (!line) return line;
  return std::string(util::TrimSpace(*line));
}

}  // namespace brelmoth::cli
