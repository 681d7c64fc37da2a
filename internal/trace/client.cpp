/*
 * Forwards the uploader's two calls to the borrowed API client, adding the job's ID and token, and
 * hands its result and error back unchanged.
 */
#include "internal/trace/client.h"

#include "internal/api/client.h"

namespace brelmoth::trace {

std::pair<api::TraceResult, rt::Error> JobClient::PatchTrace(const rt::Scope& scope, int64_t offset,
                                                             std::optional<std::string> chunk) {
  // An absent chunk stays absent, which marks the lease-keeping request.
  return API.PatchTrace(scope, JobID, Token, offset, std::move(chunk));
}

std::pair<api::UpdateResult, rt::Error> JobClient::UpdateJob(const rt::Scope& scope,
                                                             const api::JobUpdateRequest& update) {
  return API.UpdateJob(scope, JobID, Token, update);
}

}  // namespace brelmoth::trace
