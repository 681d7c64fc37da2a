// JSON for the Engine client (internal to module engine): the records of engine_records.h to
// and from bodies, label filters, error bodies and the pull progress stream. The only code of
// the module that includes the JSON library.
#pragma once

#include <string>
#include <string_view>

#include "internal/engine/engine.h"
#include "internal/engine/engine_records.h"
#include "internal/rt/error.h"

namespace brelmoth::engine {

// A record as a JSON object, keys in table order. Instantiated for the request records.
template <class R>
std::string EncodeJSON(const R& record);
// A body into a record; errors name the offending value ("container.State.ExitCode: ...").
// Instantiated for the reply records and for std::vector of the list entries.
template <class R>
rt::Error DecodeJSON(std::string_view body, R& record, std::string_view at);

// The body of a create request: the configuration's keys, then HostConfig and
// NetworkingConfig.
std::string EncodeContainerCreate(const ContainerConfig& config, const HostConfig& host,
                                  const NetworkingConfig& networking);
// {"label":{"k=v":true,...}}; empty when there are no labels.
std::string EncodeLabelFilter(const ListFilter& filter);
// The "message" of an Engine error body; empty when it has none.
std::string ErrorMessage(std::string_view body);

// Reads a pull's progress stream, one JSON message per line, split anywhere across Feed calls.
// A message carrying an error makes Feed fail with that message's text.
class PullProgress {
 public:
  rt::Error Feed(std::string_view bytes);
  rt::Error Finish();

 private:
  rt::Error line(std::string_view text);
  std::string partial_;
};

}  // namespace brelmoth::engine
