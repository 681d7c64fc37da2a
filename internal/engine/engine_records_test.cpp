/*
 * Checks that the Engine records survive the trip to JSON and back, that replies decode as the
 * Engine sends them, and that too deeply nested JSON is refused. The round trips go through the
 * field tables by way of jsonrec's Write and Read, while the depth checks enter through the
 * decoders that take raw text. Each test builds its own records, so the tests can run in any
 * order.
 */
#include "internal/engine/engine_records.h"

#include <gtest/gtest.h>

#include "internal/engine/engine.h"
#include "internal/engine/engine_codec.h"
#include "internal/jsonrec/depth.h"
#include "internal/jsonrec/record_json.h"

namespace brelmoth::engine {
namespace {

using jsonrec::json;

// Compares the written text, not the records, so a lost value, an absent slot turned null or a
// changed key order all fail. The ordered parse keeps map entries in the order they were written.
template <class R>
void expectRoundTrip(const R& r) {
  auto text = jsonrec::Write(r).dump();
  R back;
  ASSERT_FALSE(jsonrec::Read(jsonrec::ordered_json::parse(text), back, "r"));
  EXPECT_EQ(jsonrec::Write(back).dump(), text);
}

TEST(EngineRecords, CreateRecordsRoundTripEveryField) {
  ContainerConfig c;
  c.Hostname = "h";
  c.User = "1000:1000";
  c.AttachStdin = true;
  c.AttachStdout = true;
  c.AttachStderr = false;
  c.ExposedPorts = OrderedMap<Empty>{{"80/tcp", {}}, {"53", {}}};
  c.Tty = false;
  c.OpenStdin = true;
  c.StdinOnce = true;
  // A repeated variable must stay as two entries in order, since Env is a list and not a map.
  c.Env = std::vector<std::string>{"A=1", "A=2"};
  c.Cmd = std::vector<std::string>{"sh"};
  c.Healthcheck = HealthConfig{.Test = std::vector<std::string>{"NONE"}};
  c.Image = "sha256:abc";
  c.WorkingDir = "/w";
  // An empty list is still a set slot, so it must be sent as a key; the count below relies on it.
  c.Entrypoint = std::vector<std::string>{};
  c.NetworkDisabled = true;
  c.Labels = Labels{{"com.brelmoth.runner.role", "build"}};
  c.StopSignal = "SIGTERM";
  expectRoundTrip(c);
  // Absent slots send no key, so a field added to the table but not set above makes this count
  // fall short.
  EXPECT_EQ(jsonrec::Write(c).size(), std::tuple_size_v<decltype(ContainerConfig::Fields())>);

  HostConfig h;
  h.Memory = int64_t{1} << 30;
  // One and a half CPUs, in billionths.
  h.NanoCpus = 1'500'000'000;
  h.NetworkMode = "container:abc";
  h.Mounts = std::vector<Mount>{{.Type = "volume", .Source = "v", .Target = "/builds"}};
  h.Dns = std::vector<std::string>{"1.1.1.1"};
  h.ReadonlyRootfs = true;
  h.GroupAdd = std::vector<std::string>{"1000"};
  expectRoundTrip(h);

  VolumeCreate v;
  v.Name = "cache";
  v.DriverOpts = OrderedMap<std::string>{{"type", "tmpfs"}, {"device", "tmpfs"}, {"o", "size=1m"}};
  expectRoundTrip(v);
  // Driver and Labels were never set, so neither key may appear.
  EXPECT_EQ(jsonrec::Write(v).dump(),
            R"({"Name":"cache","DriverOpts":{"type":"tmpfs","device":"tmpfs","o":"size=1m"}})");
}

TEST(EngineRecords, ReadsAnInspectionAsTheEngineSendsIt) {
  auto body = json::parse(R"({
    "Id": "c1", "Name": "/x", "Image": "sha256:i",
    "State": {"Status": "exited", "Running": false, "ExitCode": 3, "Error": "",
              "Health": {"Status": "healthy", "Log": []}},
    "Config": {"Env": null, "ExposedPorts": {"80/tcp": {}}, "Labels": {"a": "b"}},
    "NetworkSettings": {"Networks": {"n": {"IPAddress": "172.17.0.2", "Aliases": null}}},
    "Unknown": [1, 2]})");
  ContainerInspect c;
  ASSERT_FALSE(jsonrec::Read(body, c, "container"));
  EXPECT_EQ(c.State.value.ExitCode.value, 3);
  EXPECT_EQ(c.State.value.Health.value.Status.value, "healthy");
  // An explicit null is kept apart from a key that was not sent.
  EXPECT_EQ(c.Config.value.Env.has, jsonrec::Has::kNull);
  EXPECT_EQ(c.Config.value.ExposedPorts.value.at(0).first, "80/tcp");
  EXPECT_EQ(c.NetworkSettings.value.Networks.value.at(0).second.IPAddress.value, "172.17.0.2");

  ContainerInspect bad;
  rt::Error e = jsonrec::Read(json::parse(R"({"State": {"ExitCode": "x"}})"), bad, "container");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "container.State.ExitCode: expected an integer");
}

TEST(EngineRecords, DeeplyNestedRepliesAreRefused) {
  // The object counts as one level and the arrays supply the rest: nested(3) puts [[]] under
  // Unknown.
  auto nested = [](int levels) {
    return R"({"Id":"c1","Unknown":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  ContainerInspect c;
  // Exactly at the limit still decodes; the limit is inclusive.
  EXPECT_FALSE(DecodeJSON(nested(jsonrec::kMaxDepth), c, "container"));
  EXPECT_EQ(DecodeJSON(nested(30000), c, "container").Message(),
            "container: JSON nested deeper than 64 levels");
  // The message comes before the deep part, yet the result is empty: no text is salvaged from a
  // refused body.
  EXPECT_EQ(ErrorMessage(R"({"message":"no such container","x":)" + nested(30000) + "}"), "");
  PullProgress pull;
  EXPECT_EQ(pull.Feed(nested(30000) + "\n").Message(),
            "pull progress: JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace brelmoth::engine
