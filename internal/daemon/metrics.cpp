/*
 * Builds the daemon's metric set in one function: it makes a new registry and the families,
 * registers them and sets the two values known at the start. The returned struct and the registry
 * share each family, so an update through a field of Metrics shows in the next Gather. The order
 * of registration is the order of the families in a scrape, which the tests check.
 */
#include "internal/daemon/metrics.h"

#include "internal/metrics/process_collector.h"

namespace brelmoth::daemon {

Metrics NewMetrics(std::string_view version, std::string_view revision, int64_t concurrent) {
  Metrics m;
  m.Registry = std::make_shared<metrics::Registry>();
  m.Info = metrics::GaugeVec::New("brelmoth_runner_build_info", "Runner build information.",
                                  {"version", "revision"});
  m.Up = metrics::GaugeVec::New("brelmoth_runner_up",
                                "1 when the runner is verified and requesting jobs.", {"runner"});
  m.JobsRunning =
      metrics::GaugeVec::New("brelmoth_runner_jobs_running", "Jobs currently running.", {"runner"});
  // Label values are matched to these names by position, so callers must pass runner, state and
  // failure reason in this order.
  m.JobsTotal = metrics::CounterVec::New("brelmoth_runner_jobs_total",
                                         "Jobs finished, by final state and failure reason.",
                                         {"runner", "state", "failure_reason"});
  // A job of 45 s counts in the 60 bucket and in each larger one; one above 14400 s counts only in
  // +Inf.
  m.JobDuration = metrics::HistogramVec::New("brelmoth_runner_job_duration_seconds",
                                             "Job duration.", {"runner"}, kJobDurationBuckets);
  m.JobRequests = metrics::CounterVec::New("brelmoth_runner_job_requests_total",
                                           "Job requests by result.", {"runner", "result"});
  m.TraceBytes = metrics::CounterVec::New("brelmoth_runner_trace_bytes_sent_total",
                                          "Job log bytes acknowledged by the server.", {"runner"});
  m.ConcurrentLimit = metrics::GaugeVec::New("brelmoth_runner_concurrent_limit",
                                             "Global concurrent job limit.", {});
  m.TokenResets = metrics::CounterVec::New("brelmoth_runner_token_resets_total",
                                           "Runner authentication token resets by result.",
                                           {"runner", "result"});

  // Fixed definitions: a registration failure is a programming error and throws.
  for (std::shared_ptr<const metrics::Collector> c :
       std::initializer_list<std::shared_ptr<const metrics::Collector>>{
           m.Info, m.Up, m.JobsRunning, m.JobsTotal, m.JobDuration, m.JobRequests, m.TraceBytes,
           m.ConcurrentLimit, m.TokenResets, std::make_shared<metrics::RuntimeCollector>(),
           std::make_shared<metrics::ProcessCollector>()}) {
    // `c` is the loop's own copy of the pointer, so moving it leaves the field in `m` set.
    m.Registry->MustRegister(std::move(c));
  }

  m.Info->WithLabelValues({version, revision}).Set(1);
  m.ConcurrentLimit->WithLabelValues({}).Set(static_cast<double>(concurrent));
  return m;
}

}  // namespace brelmoth::daemon
