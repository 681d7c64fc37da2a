// The job log as the runner keeps it: a temporary file that receives the masked job output,
// cuts it at the job's size limit with a notice, keeps a running CRC-32 of what it stored and
// serves any stored byte range to the log uploader while writing goes on.
//
// Thread safety: every operation takes the buffer's one lock for its whole duration, file access
// included, so a read never sees half an append and Checksum pairs the CRC with its size.
//
// Lifecycle: open (storing) -> limit reached (accepting and dropping writes) -> closed (refusing
// writes and reads). Size and Checksum answer in every state. The file exists from NewBuffer to
// Close; the destructor closes a buffer that was not closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/io.h"

namespace brelmoth::trace {

// "trace buffer closed": Write and ReadRange after Close.
extern const rt::Error ErrBufferClosed;

// The size limit the job runner uses when the job gives none (100 MiB).
inline constexpr int64_t kDefaultLogLimit = 104857600;

// The notice appended when the log reaches `limit` bytes.
std::string LimitNotice(int64_t limit);

// The CRC-32 of the stored bytes as "crc32:%08x", with the number of bytes it covers.
struct LogChecksum {
  std::string checksum;
  int64_t size = 0;
};

class Buffer : public rt::Writer {
 public:
  ~Buffer() override;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Stores `bytes` (or, at the limit, what fits followed by the limit notice; after that
  // nothing) and reports them all taken. Fails with ErrBufferClosed after Close, or with
  // "write trace buffer: <cause>" when the file cannot be written; then nothing was taken.
  rt::Error Write(std::string_view bytes) override;

  // The number of bytes stored.
  int64_t Size() const;

  // The checksum and size of the stored bytes, taken together.
  LogChecksum Checksum() const;

  // A copy of the stored bytes [start, end). Fails with ErrBufferClosed after Close and with
  // "trace range <start>-<end> outside 0-<size>" for a range outside the stored bytes.
  rt::Result<std::string> ReadRange(int64_t start, int64_t end) const;

  // Closes and deletes the file: the close error, else the deletion error, else none. Later
  // calls do nothing and succeed.
  rt::Error Close();

 private:
  friend rt::Result<std::unique_ptr<Buffer>> NewBuffer(std::string_view dir, int64_t limit);
  Buffer(rt::UniqueFd fd, std::string path, int64_t limit);

  rt::Error append(std::string_view bytes);  // requires mu_
  rt::Error closeLocked();                   // requires mu_

  mutable std::mutex mu_;
  rt::UniqueFd fd_;           // guarded by mu_
  const std::string path_;    // the file's path, for deleting it
  const int64_t limit_;       // 0 or less: no limit
  const std::string notice_;  // LimitNotice(limit_) when there is a limit
  int64_t size_ = 0;          // guarded by mu_
  uint32_t crc_ = 0;          // guarded by mu_
  bool limit_hit_ = false;    // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

// Creates the buffer's file "brelmoth-trace-<random>.log" in `dir` with mode 0600. `limit` is
// the log size limit in bytes; 0 or less means none. Fails with "create trace buffer: <cause>".
rt::Result<std::unique_ptr<Buffer>> NewBuffer(std::string_view dir, int64_t limit);

}  // namespace brelmoth::trace
