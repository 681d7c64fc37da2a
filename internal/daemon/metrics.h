// The daemon's metrics: its own registry (never a process-wide one) with the runner families,
// then the process's runtime and operating-system families.
//
// The daemon updates them from its tasks (all operations are thread-safe):
//   Up->WithLabelValues({runner}).Set(1)                      verified, workers started
//   Up->WithLabelValues({runner}).Set(0)                      disabled, or its task ended
//   JobsRunning->WithLabelValues({runner}).Inc() / Dec()       job registered / task ended
//   JobsTotal->WithLabelValues({runner, state, reason}).Inc()  a job's Run returned
//   JobDuration->WithLabelValues({runner}).Observe(seconds)    a job's Run returned
//   JobRequests->WithLabelValues({runner, result}).Inc()       each job request
//   TraceBytes->WithLabelValues({runner}).Add(bytes)           log bytes the server confirmed
//   TokenResets->WithLabelValues({runner, result}).Inc()       each token reset attempt
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/metrics/registry.h"

namespace brelmoth::daemon {

// Upper bounds of the job duration buckets, in seconds.
inline const std::vector<double> kJobDurationBuckets = {10,   30,   60,   300,  600,
                                                        1800, 3600, 7200, 14400};

// Job states counted by JobsTotal beside the final states: the job ended without a final update.
inline constexpr std::string_view kJobStateAborted = "aborted";

// Results of JobRequests.
inline constexpr std::string_view kRequestJob = "job";
inline constexpr std::string_view kRequestNoJob = "no_job";
inline constexpr std::string_view kRequestUnauthorized = "unauthorized";
inline constexpr std::string_view kRequestPaused = "paused";
inline constexpr std::string_view kRequestRefused = "refused";
inline constexpr std::string_view kRequestError = "error";

// Results of TokenResets.
inline constexpr std::string_view kResetSuccess = "success";
inline constexpr std::string_view kResetError = "error";

struct Metrics {
  std::shared_ptr<metrics::Registry> Registry;
  std::shared_ptr<metrics::GaugeVec> Info;             // version, revision
  std::shared_ptr<metrics::GaugeVec> Up;               // runner
  std::shared_ptr<metrics::GaugeVec> JobsRunning;      // runner
  std::shared_ptr<metrics::CounterVec> JobsTotal;      // runner, state, failure_reason
  std::shared_ptr<metrics::HistogramVec> JobDuration;  // runner
  std::shared_ptr<metrics::CounterVec> JobRequests;    // runner, result
  std::shared_ptr<metrics::CounterVec> TraceBytes;     // runner
  std::shared_ptr<metrics::GaugeVec> ConcurrentLimit;  // no labels
  std::shared_ptr<metrics::CounterVec> TokenResets;    // runner, result
};

// Makes the registry and its families, sets the build information of (version, revision) to 1
// and the concurrent limit to `concurrent`.
Metrics NewMetrics(std::string_view version, std::string_view revision, int64_t concurrent);

}  // namespace brelmoth::daemon
