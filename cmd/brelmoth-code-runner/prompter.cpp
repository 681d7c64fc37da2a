#include "cmd/brelmoth-code-runner/prompter.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "cmd/brelmoth-code-runner/file_input.h"

namespace brelmoth::cli {
namespace {

constexpr size_t kReadChunk = 4096;
// A console line is far shorter; this only bounds what a stuck input can make us hold.
constexpr size_t kMaxAnswer = 65536;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == s.npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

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
  std::string answer = trimSpace(*line);
  return answer.empty() ? std::string(default_value) : answer;
}

rt::Result<std::string> Prompter::Secret(std::string_view label) {
  *out_ << label << " (input hidden): " << std::flush;
  termios saved;
  if (::tcgetattr(fd_, &saved) != 0) return rt::Fail(rt::Wrap(rt::OsError(errno), "read answer"));
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Keep the line editing of the console; only the echo goes.
  hidden.c_lflag |= ICANON;
  if (::tcsetattr(fd_, TCSANOW, &hidden) != 0) {
    return rt::Fail(rt::Wrap(rt::OsError(errno), "read answer"));
  }
  auto line = readLine();
  ::tcsetattr(fd_, TCSANOW, &saved);
  *out_ << '\n' << std::flush;
  if (!line) return line;
  return trimSpace(*line);
}

}  // namespace brelmoth::cli
