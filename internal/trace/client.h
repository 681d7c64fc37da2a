// The two coordinator calls the log uploader makes for one job, behind an interface so that the
// uploader can be driven by a scripted client in tests.
//
// JobClient forwards them to the runner's shared coordinator client with the job's ID and job
// token. It borrows that client, which must outlive it; it is as thread-safe as that client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/messages.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::api {
class Client;
}

namespace brelmoth::trace {

class Client {
 public:
  virtual ~Client() = default;

  // Sends the log bytes `chunk` starting at `offset` of the job log, or, without a chunk, an
  // empty request that keeps the lease and learns the coordinator's byte count. The result is
  // filled from any reply, an error reply included.
  virtual std::pair<api::TraceResult, rt::Error> PatchTrace(const rt::Scope& scope, int64_t offset,
                                                            std::optional<std::string> chunk) = 0;

  // Reports the job's state. The result is filled from any reply, an error reply included.
  virtual std::pair<api::UpdateResult, rt::Error> UpdateJob(
      const rt::Scope& scope, const api::JobUpdateRequest& update) = 0;
};

class JobClient final : public Client {
 public:
  JobClient(api::Client& api, int64_t job_id, std::string token)
      : API(api), JobID(job_id), Token(std::move(token)) {}

  std::pair<api::TraceResult, rt::Error> PatchTrace(const rt::Scope& scope, int64_t offset,
                                                    std::optional<std::string> chunk) override;
  std::pair<api::UpdateResult, rt::Error> UpdateJob(const rt::Scope& scope,
                                                    const api::JobUpdateRequest& update) override;

  api::Client& API;
  const int64_t JobID;
  const std::string Token;  // the job token
};

}  // namespace brelmoth::trace
