// The coordinator's job payload (internal/api/payload.h): parsed, checked, shown in a log,
// written and read again.
#include "fuzz/fuzz_util.h"
#include "internal/api/json_codec.h"
#include "internal/api/payload.h"
#include "internal/jsonrec/record_json.h"

using namespace brelmoth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  auto payload = api::ParseJobPayload(text);
  // Refused text is an ordinary outcome. The calls below run for their side effects on a parsed
  // payload; their results are dropped, so a payload that fails Validate still has to survive the
  // round trip.
  if (!payload) return 0;
  (void)payload->Validate();
  (void)api::FormatForLog(&*payload);
  (void)api::LogAttrs(*payload);
  (void)payload->Step("script");
  (void)payload->AcceptsFailureReason("script_failure");
  (void)payload->RunnerInfo.Timeout();
  fuzz::RoundTrip<api::JobPayload>(
      text,
      [](std::string_view t, api::JobPayload& p) -> rt::Error {
        // Adapts the Result that ParseJobPayload returns to the error-plus-output form RoundTrip
        // expects.
        auto parsed = api::ParseJobPayload(t);
        if (!parsed) return parsed.error();
        p = std::move(*parsed);
        return {};
      },
      [](const api::JobPayload& p) { return api::json::Dump(jsonrec::Write(p)); });
  return 0;
}
