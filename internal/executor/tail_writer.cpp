#include "internal/executor/tail_writer.h"

namespace brelmoth::executor {

rt::Error TailWriter::Write(std::string_view bytes) {
  total_ += bytes.size();
  if (bytes.size() >= limit_) {
    buf_.assign(bytes.substr(bytes.size() - limit_));
    return {};
  }
  buf_.append(bytes);
  // Dropping the front only once it is as long as the tail keeps the cost per byte constant.
  if (buf_.size() > 2 * limit_) buf_.erase(0, buf_.size() - limit_);
  return {};
}

std::string TailWriter::Text() const {
  if (buf_.size() <= limit_) return buf_;
  return buf_.substr(buf_.size() - limit_);
}

}  // namespace brelmoth::executor
