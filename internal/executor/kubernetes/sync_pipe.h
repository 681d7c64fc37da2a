// A synchronous in-memory pipe between two tasks: a write returns only once the reader has
// taken all of its bytes, so the pipe holds no buffer of its own and the writer runs at the
// reader's pace.
//
// Either side may close the pipe with an error: closing the write side makes reads give the
// bytes still pending and then end (no error) or fail with that error; closing the read side
// makes pending and later writes fail with its error. The first close of each side wins.
// Thread safety: one writer task and one reader task; the close calls may come from any task.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::kubernetes {

class SyncPipe {
 public:
  // The write side: Write blocks until the reader has taken every byte.
  class WriteEnd : public rt::Writer {
   public:
    explicit WriteEnd(SyncPipe& pipe) : pipe_(pipe) {}
    rt::Error Write(std::string_view bytes) override { return pipe_.write(bytes); }

   private:
    SyncPipe& pipe_;
  };
  class ReadEnd : public rt::Reader {
   public:
    explicit ReadEnd(SyncPipe& pipe) : pipe_(pipe) {}
    rt::Result<size_t> Read(char* buf, size_t n) override { return pipe_.read(buf, n); }

   private:
    SyncPipe& pipe_;
  };

  WriteEnd& Writer() { return writer_; }
  ReadEnd& Reader() { return reader_; }

  // `err` empty: the reader sees the end of the stream.
  void CloseWrite(rt::Error err);
  // `err` must not be empty: what writers get from now on.
  void CloseRead(rt::Error err);

 private:
  rt::Error write(std::string_view bytes);
  rt::Result<size_t> read(char* buf, size_t n);

  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;   // guarded by mu_; the bytes of the Write in progress
  bool write_closed_ = false;  // guarded by mu_
  rt::Error write_err_;        // guarded by mu_
  bool read_closed_ = false;   // guarded by mu_
  rt::Error read_err_;         // guarded by mu_
  WriteEnd writer_{*this};
  ReadEnd reader_{*this};
};

}  // namespace brelmoth::executor::kubernetes
