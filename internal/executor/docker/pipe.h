// An in-memory pipe without a buffer of its own: a Write returns only when a reader has taken
// every byte, so a producer on one thread runs exactly as fast as the consumer on another.
// Either end can be closed with an error that the other end then gets. Safe for one writer and
// one reader thread at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::docker {

// "read/write on closed pipe": a Write after the read end closed without an error of its own.
extern const rt::Error ErrClosedPipe;

class Pipe {
 public:
  // --- the writing end
  // Blocks until every byte was read; fails with the read end's close error.
  rt::Error Write(std::string_view bytes);
  // Ends the stream: readers get the end (0) or, with an error, that error.
  void CloseWrite(rt::Error err = {});

  // --- the reading end
  // Waits for bytes; 0 at the end of the stream.
  rt::Result<size_t> Read(std::span<char> buf);
  // Makes every current and later Write fail with `err` (ErrClosedPipe when none).
  void CloseRead(rt::Error err = {});

  // The ends as the stream interfaces take them; they live as long as the pipe.
  rt::Writer& Writer() { return writer_; }
  archive::Reader& Reader() { return reader_; }

 private:
  struct WriteEnd : rt::Writer {
    Pipe* p;
    explicit WriteEnd(Pipe* pipe) : p(pipe) {}
    rt::Error Write(std::string_view bytes) override { return p->Write(bytes); }
  };
  struct ReadEnd : archive::Reader {
    Pipe* p;
    explicit ReadEnd(Pipe* pipe) : p(pipe) {}
    rt::Result<size_t> Read(std::span<char> buf) override { return p->Read(buf); }
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::string_view pending_;   // guarded by mu_: bytes of the current Write not yet read
  bool write_closed_ = false;  // guarded by mu_
  rt::Error write_err_;        // guarded by mu_
  bool read_closed_ = false;   // guarded by mu_
  rt::Error read_err_;         // guarded by mu_
  WriteEnd writer_{this};
  ReadEnd reader_{this};
};

}  // namespace brelmoth::executor::docker
