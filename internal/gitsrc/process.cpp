#include "internal/gitsrc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "internal/jobobject/jobobject.h"
#include "internal/rt/fd.h"
#include "internal/rt/fd_wait.h"
#include "internal/rt/task_group.h"

namespace brelmoth::gitsrc {
namespace {

struct Pipe {
  rt::UniqueFd read;
  rt::UniqueFd write;
};

rt::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return rt::Fail(rt::Wrap(rt::OsError(errno), "pipe"));
  return Pipe{rt::UniqueFd(fds[0]), rt::UniqueFd(fds[1])};
}

struct Stream {
  rt::UniqueFd fd;             // read end; -1 when unused
  rt::Writer* sink = nullptr;  // nullptr drops what is read
};

// Copies a command's output to its writers on a thread of its own until every pipe reaches its
// end or Join gives up on them (by ending `stop`, which `waiter` watches). The writers are only
// ever called from that thread.
class OutputCopier {
 public:
  OutputCopier(std::array<Stream, 2> streams, rt::Scope stop, rt::FdWaiter waiter)
      : streams_(std::move(streams)), stop_(std::move(stop)), waiter_(std::move(waiter)) {
    task_.Spawn("git-output", [this] { copy(); });
  }
  ~OutputCopier() { (void)Join(); }
  OutputCopier(const OutputCopier&) = delete;
  OutputCopier& operator=(const OutputCopier&) = delete;

  // Waits until every pipe has reached its end or `limit` passed; returns whether they have.
  bool WaitDone(rt::Duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

  // Gives up on pipes still open, waits for the thread and returns the first error a writer
  // returned.
  rt::Error Join() {
    stop_.Cancel();
    task_.Wait();
    return write_err_;
  }

 private:
  void copy() {
    std::array<char, 16384> buf;
    for (;;) {
      std::array<pollfd, 2> fds = {pollfd{streams_[0].fd.Get(), POLLIN, 0},
                                   pollfd{streams_[1].fd.Get(), POLLIN, 0}};
      if (fds[0].fd < 0 && fds[1].fd < 0) break;
      if (rt::Error err = waiter_.Wait(fds)) {
        if (!stop_.Done() && write_err_.ok()) write_err_ = rt::Wrap(err, "poll");
        break;
      }
      for (size_t i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(streams_[i].fd.Get(), buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          streams_[i].fd.Reset();
          continue;
        }
        // After a failed write the rest is read and dropped, so the command never blocks.
        if (streams_[i].sink != nullptr && write_err_.ok()) {
          write_err_ =
              streams_[i].sink->Write(std::string_view(buf.data(), static_cast<size_t>(got)));
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::array<Stream, 2> streams_;  // used by the copier thread only
  const rt::Scope stop_;           // ended by Join
  rt::FdWaiter waiter_;            // used by the copier thread only; watches stop_
  rt::Error write_err_;            // written by the copier thread, read after it is joined
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  rt::TaskGroup task_;  // last: its thread starts once everything it uses exists
};

jobobject::Command makeCommand(const ProcessSpec& spec, int out_fd, int err_fd) {
  jobobject::Command command;
  command.Path = spec.program;
  command.Args.reserve(spec.args.size() + 1);
  command.Args.push_back(spec.program);
  command.Args.insert(command.Args.end(), spec.args.begin(), spec.args.end());
  command.Env = spec.env;
  command.Dir = spec.dir;
  command.Stdout = out_fd;
  command.Stderr = err_fd;
  return command;
}

}  // namespace

ProcessExit runProcess(const rt::Scope& scope, const ProcessSpec& spec, rt::Duration grace,
                       const NewJobFunc& new_job) {
  // An ended scope starts nothing.
  if (scope.Done()) return {-1, scope.Err()};
  rt::Result<std::unique_ptr<jobobject::Job>> created = new_job ? new_job() : jobobject::New();
  if (!created) return {-1, created.error()};
  std::unique_ptr<jobobject::Job> job = std::move(*created);

  std::array<Stream, 2> streams;
  rt::Result<Pipe> out = makePipe();
  if (!out) return {-1, out.error()};
  streams[0] = {std::move(out->read), spec.out};
  rt::UniqueFd err_write;
  if (spec.err != spec.out) {
    rt::Result<Pipe> err = makePipe();
    if (!err) return {-1, err.error()};
    streams[1] = {std::move(err->read), spec.err};
    err_write = std::move(err->write);
  }
  const rt::Scope stop = rt::Scope::Background().Child();
  rt::Result<rt::FdWaiter> waiter = rt::FdWaiter::Open(stop);
  if (!waiter) return {-1, rt::Wrap(waiter.error(), "eventfd")};

  rt::Error started = job->Start(
      makeCommand(spec, out->write.Get(), err_write.Valid() ? err_write.Get() : out->write.Get()));
  // Only the command may hold the write ends now, so the pipes end when it and its children do.
  out->write.Reset();
  err_write.Reset();
  if (started) {
    (void)job->Close();
    return {-1, started};
  }

  OutputCopier copier(std::move(streams), stop, std::move(*waiter));
  rt::Result<jobobject::ExitStatus> status = job->Wait(scope);
  const bool killed = !status && scope.Done();
  if (killed) (void)job->Terminate();
  const rt::TimePoint deadline = rt::Clock::now() + grace;
  if (killed) status = job->Wait(rt::Scope().WithDeadline(deadline));
  // The command's own result stands even when something it left behind keeps the output open.
  (void)copier.WaitDone(std::max<rt::Duration>(deadline - rt::Clock::now(), rt::Duration::zero()));
  // Whatever the command left running goes with the job, and with it the last pipe holders.
  (void)job->Close();
  rt::Error write_err = copier.Join();

  ProcessExit result;
  if (!status) {
    result.err = status.error();
  } else if (status->Exited()) {
    result.exit_code = status->Code;
  } else {
    result.err = rt::Error(status->String());
  }
  if (result.err.ok()) result.err = write_err;
  return result;
}

}  // namespace brelmoth::gitsrc
