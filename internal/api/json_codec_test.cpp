/*
 * Checks that the API records survive encoding and decoding without losing a key or a byte. Each
 * fixture fills a whole record; expectRoundTrip writes it, checks that nothing was left at an
 * empty value, reads the text back and compares it with a second writing. A separate test sends a
 * series of job requests through one shared head and compares each body with the plain encoding.
 */
#include "internal/api/json_codec.h"

#include <gtest/gtest.h>

#include "internal/jsonrec/record_json.h"

namespace brelmoth::api {
namespace {

using namespace std::chrono_literals;

// Fails for every value that a fixture left empty, so that a round trip covers every key.
void expectEveryValueSet(const jsonrec::ordered_json& v, const std::string& at) {
  // False and 0 count as empty because they are also what members hold by default: a key that Read
  // skipped would look the same as one it read.
  const bool empty = v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
                     (v.is_structured() && v.empty()) || (v.is_boolean() && !v.get<bool>()) ||
                     (v.is_number() && v == 0);
  // Goes on after a failure, so one run lists all the empty values, each with its path, such as
  // ".info.features.masking".
  if (empty) ADD_FAILURE() << (at.empty() ? "the record" : at) << " is left empty: " << v.dump();
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) expectEveryValueSet(value, at + "." + key);
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i)
      expectEveryValueSet(v[i], at + "[" + std::to_string(i) + "]");
  }
}

// Writes a record with every field set, reads the bytes back (through the reply decoder where
// the record is a reply) and writes it again: every byte must survive.
template <class R>
void expectRoundTrip(const R& full) {
  const jsonrec::ordered_json first = jsonrec::Write(full);
  expectEveryValueSet(first, "");
  // Empty::kOmit rows vanish from the JSON when unset, where the walk above cannot see them; the
  // key count reveals them. For JobRequest it must be 4. Keys of nested records are not counted.
  EXPECT_EQ(first.size(), std::tuple_size_v<decltype(R::Fields())>) << "a key was left out";
  const std::string text = first.dump();
  R back;
  // True when the codec has a Decode overload for R, which then takes the text through its depth
  // and syntax checks. Request records have none and go straight to Read.
  if constexpr (requires { json::Decode(text, back); }) {
    // A true error means failure. The assertion returns from this helper alone, so the calling
    // test goes on with its next record.
    ASSERT_FALSE(json::Decode(text, back)) << text;
  } else {
    ASSERT_FALSE(jsonrec::Read(nlohmann::json::parse(text), back, "")) << text;
  }
  // Comparing texts needs no operator== on the records, and a value lost in reading shows up as a
  // default here.
  EXPECT_EQ(jsonrec::Write(back).dump(), text);
}

Info fullInfo() {
  Info info{.Name = "n",
            .Version = "1.2.3",
            .Revision = "abc",
            .Platform = "linux",
            .Architecture = "amd64",
            .Executor = "shell",
            .Shell = "bash"};
  // Writing the all-false flags yields one key per row of the table, so a new flag is switched on
  // here without a change to this code.
  jsonrec::ordered_json features = jsonrec::Write(info.Features);
  // Every capability on: the flags are read back by the same table.
  for (auto& [key, value] : features.items()) value = true;
  // Not an ASSERT, since those return without a value and this function returns an Info.
  EXPECT_FALSE(jsonrec::Read(features, info.Features, "features"));
  return info;
}

TEST(JsonCodec, RequestsRoundTrip) {
  expectRoundTrip(fullInfo());
  expectRoundTrip(VerifyRequest{.SystemID = "s_1", .Info = fullInfo()});
  expectRoundTrip(UnregisterManagerRequest{.SystemID = "s_1"});
  expectRoundTrip(
      JobRequest{.SystemID = "s", .Info = fullInfo(), .LastUpdate = "m-1", .RequestKey = "k"});
  expectRoundTrip(
      JobUpdateRequest{.State = "failed",
                       .FailureReason = "script_failure",
                       .ExitCode = -2,
                       .Output = OutputChecksum{.Checksum = "crc32:0badf00d", .Bytesize = 10}});
  expectRoundTrip(
      ArtifactsAuthorizeRequest{.ArtifactType = "archive", .ArtifactFormat = "zip", .Filesize = 9});
}

// Polls one after another through one head: each body is the request's whole encoding, also
// when the fields after the description come and go or the description changes.
TEST(JsonCodec, JobRequestsThroughAHeadAreWholeEncodings) {
  Info renamed = fullInfo();
  renamed.Name = "renamed \xff";  // invalid UTF-8, replaced in both
  // Differs from `renamed` in one nested flag only, so the head must compare the features as well.
  Info fewer = renamed;
  fewer.Features.Masking = false;
  // Polls two to four reuse the first head; the fifth, sixth and seventh change the name, a flag
  // and the system ID in turn. The third has neither optional field, so its head is closed by a
  // brace with no comma before it.
  const JobRequest polls[] = {
      {.SystemID = "s_1", .Info = fullInfo(), .LastUpdate = "m-1", .RequestKey = "k1"},
      {.SystemID = "s_1", .Info = fullInfo(), .RequestKey = "k\"2"},
      {.SystemID = "s_1", .Info = fullInfo()},
      {.SystemID = "s_1", .Info = fullInfo(), .LastUpdate = "m-2"},
      {.SystemID = "s_1", .Info = renamed, .RequestKey = "k3"},
      {.SystemID = "s_1", .Info = fewer, .RequestKey = "k4"},
      {.SystemID = "s_2", .Info = fewer, .LastUpdate = "m-3", .RequestKey = "k5"},
  };
  // Shared by all polls on purpose: a fresh head for each would never take the reuse path.
  json::JobRequestHead head;
  for (const JobRequest& poll : polls) {
    EXPECT_EQ(json::EncodeJobRequest(poll, head), json::Dump(json::Encode(poll)))
        << poll.SystemID << " " << poll.RequestKey;
  }
}

TEST(JsonCodec, RepliesRoundTrip) {
  // The fraction and the +01:00 offset must both come back, so a time converted to UTC on the way
  // would fail the comparison.
  const ZonedTime zoned = rt::ParseRFC3339("2027-01-02T03:04:05.25+01:00").value();
  expectRoundTrip(VerifyResponse{
      .ID = 7, .RunnerType = "project_type", .TokenExpiresAt = zoned, .Paused = true});
  expectRoundTrip(ResetTokenResponse{
      .Token = "bcrt_new", .TokenExpiresAt = zoned, .PreviousTokenExpiresAt = zoned});
  expectRoundTrip(JobUpdateResponse{.ID = 42, .Status = "running"});
  // 2^40 does not fit in 32 bits, so a narrowed size would show.
  expectRoundTrip(ArtifactsAuthorizeResponse{.MaxSizeBytes = int64_t{1} << 40});
  expectRoundTrip(ArtifactUploadResponse{
      .ID = "1", .FileType = "archive", .Size = 3, .Sha256 = "ab", .ExpireAt = "2027-01-01"});
  expectRoundTrip(CacheUploadResponse{.Key = "k", .Size = 3, .Sha256 = "ab"});
  expectRoundTrip(
      ReleaseResponse{.TagName = "v1", .Name = "One", .ReleasedAt = "2026", .Created = true});
}

Image fullImage(std::string name) {
  return Image{.Name = std::move(name),
               .Alias = "db",
               .Entrypoint = {"/bin/sh"},
               .Command = {"-c", "true"},
               .Variables = {{.Key = "A", .Value = "b"}},
               .PullPolicy = {"always", "if-not-present"},
               .Docker = DockerOptions{.Platform = "linux/amd64", .User = "1000"}};
}

TEST(JsonCodec, PayloadRoundTrips) {
  // Lists need at least one element, or the walk reports them as empty and their element records
  // go untested. The lease time has half a second in it, so a loss of milliseconds would change
  // the text.
  JobPayload p{
      .ID = 42,
      .Token = "bcjt_x",
      .JobInfo = {.Name = "test",
                  .Stage = "build",
                  .ProjectID = "3",
                  .ProjectPath = "group/project",
                  .PipelineID = 99,
                  .PipelineIID = 9,
                  .Protected = true},
      .GitInfo = {.RepoURL = "https://x/g/p.git",
                  .Ref = "main",
                  .RefType = "branch",
                  .Sha = "a1",
                  .BeforeSha = "b2",
                  .Refspecs = {"+refs/heads/*:refs/remotes/origin/*"},
                  .Depth = 20,
                  .Strategy = "fetch",
                  .SubmoduleStrategy = "recursive",
                  .CleanFlags = "-ffdx",
                  .LFS = true},
      .RunnerInfo = {.TimeoutSeconds = 3600, .RunnerID = 5},
      .Variables =
          {{.Key = "K", .Value = "v", .Public = true, .Masked = true, .File = true, .Raw = true}},
      .Steps = {{.Name = "script",
                 .Script = {"make", "make test"},
                 .TimeoutSeconds = 60,
                 .When = "on_success",
                 .AllowFailure = true}},
      .Image = fullImage("debian"),
      .Services = {fullImage("postgres")},
      .Artifacts = {{.Name = "out",
                     .Untracked = true,
                     .Paths = {"bin/"},
                     .Exclude = {"bin/*.o"},
                     .When = "always",
                     .ArtifactType = "archive",
                     .ArtifactFormat = "zip",
                     .ExpireIn = "1 day",
                     .Access = "all"}},
      .Cache = {{.Key = "k",
                 .Downloads = {{.Key = "k", .URL = "/cache/k"}},
                 .UploadURL = "/cache/k",
                 .Policy = "pull-push",
                 .Paths = {"vendor/"},
                 .Untracked = true,
                 .When = "on_success",
                 .MaxSizeBytes = 1024}},
      .Dependencies = {{.ID = 8,
                        .Name = "build",
                        .ArtifactsFile = {.Filename = "a.zip", .Size = 4, .Sha256 = "cd"},
                        .DownloadURL = "/artifacts/8"}},
      .Credentials = {{.Type = "git", .URL = "https://x", .Username = "ci", .Password = "pw"}},
      .Release = Release{.TagName = "v2",
                         .Name = "Two",
                         .Description = "d",
                         .Ref = "main",
                         .ReleasedAt = "2026-12-17T00:00:00Z",
                         .TagMessage = "m",
                         .Milestones = {"m1"},
                         .Assets = {.Links = {{.Name = "bin",
                                               .URL = "https://x/bin",
                                               .Filepath = "/bin",
                                               .LinkType = "package"}}}},
      .Lease = {.AcknowledgeBy = Time(1'797'491'680'500ms),
                .HeartbeatIntervalSeconds = 30,
                .LeaseTimeoutSeconds = 90},
      .Trace = {.MaxBytes = 4096, .MaxChunkBytes = 1024, .UpdateIntervalSeconds = 3},
      .Features = {.FailureReasons = {"script_failure"}}};
  expectRoundTrip(p);
}

}  // namespace
}  // namespace brelmoth::api
