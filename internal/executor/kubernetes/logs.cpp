// The followers of the pod's container logs: the build container's for the whole job, and the
// services' with CI_DEBUG_SERVICES.
#include <fmt/format.h>

#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/prefix_writer.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

// What a stopped follower gets to end before the final read is given up.
constexpr rt::Duration kFollowerEndLimit = 10s;

}  // namespace

void Executor::startLogStream() {
  if (logs_) return;
  logs_ = std::make_unique<LogStreamer>(LogStreamer::Params{
      .out = job_.Log,
      .nonce = nonce_,
      .reconnectAttempts = kc_.LogReconnectAttemptsValue(),
      .open =
          [this](const rt::Scope& scope, const kube::LogOptions& options) {
            return cs_->StreamLogs(scope, namespace_, pod_name_, options);
          },
      .onSentinel = [this](int64_t step, int64_t code) { noteSentinel(step, code); },
      .podGone = [this] { return pod_failure_.Gone().IsSet(); },
  });
  tasks_.Spawn([this] {
    logs_->run(log_scope_);
    logs_done_.Set();
  });
}

void Executor::stopLogStream(const rt::Scope& scope) {
  if (!logs_) return;
  log_scope_.Cancel();
  // The follower owns the position until it has ended; a final read beside it would race.
  if (logs_done_.Wait(scope.WithTimeout(kFollowerEndLimit))) return;
  logs_->drain(scope);
}

void Executor::streamServiceLogs(const rt::Scope& scope, std::string container,
                                 std::string_view label) {
  if (!job_.Log) return;
  tasks_.Spawn([this, scope, container = std::move(container),
                prefix = fmt::format("[service:{}] ", label)] {
    kube::LogOptions options;
    options.Container = container;
    options.Follow = true;
    auto stream = cs_->StreamLogs(scope, namespace_, pod_name_, options);
    if (!stream) return;
    // Bounded: a line longer than PrefixWriter::kMaxLine goes out in pieces.
    PrefixWriter lines(*job_.Log, prefix);
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      (void)lines.Write(std::string_view(buf.data(), *n));
    }
    lines.Flush();
  });
}

}  // namespace brelmoth::executor::kubernetes
