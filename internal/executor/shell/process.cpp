#include "internal/executor/shell/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/executor/errors.h"
#include "internal/rt/event.h"
#include "internal/rt/fd.h"
#include "internal/rt/fd_wait.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::shell {
namespace {

// The step output pipe's capacity, and the most the copier reads at once.
constexpr size_t kPipeSize = 1 << 20;
constexpr size_t kReadSize = 256 * 1024;

// The descriptors a step needs before it can start.
struct Streams {
  rt::UniqueFd input;         // the script, in an anonymous in-memory file
  rt::UniqueFd output_read;   // the copier's end of the output pipe
  rt::UniqueFd output_write;  // the step's standard output and standard error
  rt::Scope cut_off = rt::Scope::Background().Child();  // ended to stop the copier
  std::optional<rt::FdWaiter> waiter;                   // the copier's, watching cut_off
};

// Standard input is an in-memory file rather than a pipe: no writer thread is needed
// whatever the script's size, and the shell reads it at its own pace.
rt::Error writeInput(int fd, std::string_view bytes) {
  if (rt::Error err = rt::WriteAll(fd, bytes)) return err;
  if (::lseek(fd, 0, SEEK_SET) != 0) return rt::OsError(errno);
  return {};
}

rt::Result<Streams> makeStreams(std::string_view input) {
  Streams s;
  s.input.Reset(::memfd_create("step-input", MFD_CLOEXEC));
  if (!s.input.Valid()) return rt::Fail(rt::Wrap(rt::OsError(errno), "create the step input"));
  if (rt::Error err = writeInput(s.input.Get(), input)) {
    return rt::Fail(rt::Wrap(err, "write the step input"));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return rt::Fail(rt::Wrap(rt::OsError(errno), "create the output pipe"));
  }
  s.output_read.Reset(fds[0]);
  s.output_write.Reset(fds[1]);
  // A step that prints faster than the log takes it fills a bigger pipe, so each read takes
  // more at once: fewer reads, masking passes and log writes for the same output. Where the
  // system's limit refuses it, the default size does.
  (void)::fcntl(s.output_read.Get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  rt::Result<rt::FdWaiter> waiter = rt::FdWaiter::Open(s.cut_off);
  if (!waiter) return rt::Fail(rt::Wrap(waiter.error(), "create an eventfd"));
  s.waiter.emplace(std::move(*waiter));
  return s;
}

// Copies the step's output to the job log on a thread of its own until the pipe reaches its
// end or CutOff is called. The thread is joined by Join or, at the latest, the destructor.
class OutputCopier {
 public:
  OutputCopier(rt::UniqueFd source, rt::Scope cut_off, rt::FdWaiter waiter, rt::Writer* sink)
      : source_(std::move(source)),
        cut_off_(std::move(cut_off)),
        waiter_(std::move(waiter)),
        sink_(sink) {
    task_.Spawn("step-output", [this] { run(); });
  }
  OutputCopier(const OutputCopier&) = delete;
  OutputCopier& operator=(const OutputCopier&) = delete;
  ~OutputCopier() { (void)Join(); }

  // Set when the copying has ended.
  const rt::Event& Finished() const { return finished_; }

  // Stops the copying; output not yet read is dropped.
  void CutOff() { cut_off_.Cancel(); }

  // Cuts the copying off, waits for the thread and gives the first failure to read the pipe or
  // to write the job log.
  rt::Error Join() {
    CutOff();
    task_.Wait();
    return err_;
  }

 private:
  void run() {
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
    pollfd source = {source_.Get(), POLLIN, 0};
    for (;;) {
      if (rt::Error err = waiter_.Wait({&source, 1})) {
        if (!cut_off_.Done()) err_ = rt::Wrap(err, "poll the step output");
        break;
      }
      if (source.revents == 0) continue;
      ssize_t got = ::read(source_.Get(), buf.get(), kReadSize);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        err_ = rt::Wrap(rt::OsError(errno), "read the step output");
        break;
      }
      if (got == 0) break;
      // After a failed write the output is still drained, so the step never blocks on it.
      if (sink_ != nullptr && err_.ok()) {
        err_ = sink_->Write(std::string_view(buf.get(), static_cast<size_t>(got)));
      }
    }
    finished_.Set();
  }

  const rt::UniqueFd source_;
  const rt::Scope cut_off_;  // ended by CutOff
  rt::FdWaiter waiter_;      // the thread's; watches cut_off_
  rt::Writer* const sink_;
  rt::Event finished_;
  rt::Error err_;       // written by the thread only; read after it was joined
  rt::TaskGroup task_;  // last: its thread starts once everything it uses exists
};

// The scope ended while the step ran: SIGTERM to its group, and SIGKILL for everything once
// the shell and its output have ended or `grace` has passed (at once when the SIGTERM could not
// be sent). A shell that ends within `grace` leaves its output `output_grace` more to finish.
void stopStep(jobobject::Job& job, OutputCopier& copier, rt::Duration grace,
              rt::Duration output_grace) {
  rt::Scope patience =
      rt::Scope::Background().WithTimeout(job.Interrupt() ? rt::Duration::zero() : grace);
  if (job.Wait(patience)) {
    (void)copier.Finished().Wait(patience.WithTimeout(output_grace));
  } else {
    (void)job.Terminate();
    (void)job.Wait(rt::Scope::Background());
  }
  (void)job.Terminate();
  (void)copier.Finished().Wait(rt::Scope::Background().WithTimeout(output_grace));
  (void)copier.Join();
  (void)job.Close();
}

}  // namespace

rt::Result<int> runProcess(const rt::Scope& scope, const StepProcess& step, rt::Duration grace) {
  // A step whose scope has already ended is stopped before it starts, as if it had run.
  if (scope.Done()) return rt::Fail(scope.Err());
  auto made = jobobject::New(step.Containment);
  if (!made) return rt::Fail(NotStarted(made.error()));
  std::unique_ptr<jobobject::Job> job = std::move(*made);

  rt::Result<Streams> streams = makeStreams(step.Stdin);
  if (!streams) {
    (void)job->Close();
    return rt::Fail(NotStarted(streams.error()));
  }
  jobobject::Command command = step.Command;
  command.Stdin = streams->input.Get();
  command.Stdout = streams->output_write.Get();
  command.Stderr = streams->output_write.Get();
  if (rt::Error err = job->Start(command)) {
    (void)job->Close();
    return rt::Fail(NotStarted(err));
  }
  // Only the step may hold the write end now, so the pipe ends when the step's processes do.
  streams->input.Reset();
  streams->output_write.Reset();
  OutputCopier copier(std::move(streams->output_read), streams->cut_off,
                      std::move(*streams->waiter), step.Output);

  rt::Result<jobobject::ExitStatus> status = job->Wait(scope);
  if (status) {
    // The shell has ended; processes it left behind may still hold the output open.
    rt::Error late = copier.Finished().Wait(scope.WithTimeout(step.OutputGrace));
    if (late.ok() || !scope.Done()) {
      rt::Error copy_err = copier.Join();
      (void)job->Terminate();
      (void)job->Close();
      if (status->Exited() && status->Code == 0 && copy_err) return rt::Fail(copy_err);
      return status->Code;
    }
  } else if (!scope.Done()) {
    (void)job->Terminate();
    (void)copier.Join();
    (void)job->Close();
    return rt::Fail(status.error());
  }
  stopStep(*job, copier, grace, step.OutputGrace);
  return rt::Fail(scope.Err());
}

}  // namespace brelmoth::executor::shell
