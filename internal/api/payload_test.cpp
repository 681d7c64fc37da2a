/*
 * Tests decoding, log output and validation of a job payload, starting from JSON text as a real
 * caller would. One document that passes every rule is the common base; most tests edit a fresh
 * copy of it, send it through the decoder and compare the result. Error texts are compared in
 * full, so a changed wording, an extra problem or a different order in the production code fails
 * here. Decoding and validation are tested apart because a payload can decode well and still break
 * the rules.
 */
#include "internal/api/payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/api/json_codec.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::api {
namespace {

using nlohmann::json;

// The SHA and digest stand in the base document and in later comparisons. Both use lower-case hex
// digits, since the cases below expect upper case to be refused.
const std::string kSha = std::string(40, 'a');
const std::string kDigest = std::string(64, 'b');

// Builds a new document on each call, so one test's edits cannot reach another. The raw string is
// split where the token, SHA and digest are spliced in. Some values sit on a limit on purpose:
// max_chunk_bytes is the largest accepted, 16777216, and the dependency's size of 0 the smallest.
// The second step omits allow_failure, the image has a null alias, and unknown_key must be
// ignored. New rules in Validate must hold for this document, or nearly every case below breaks.
json validPayload() {
  return json::parse(R"({
    "id": 42,
    "token": "bcjt_)" +
                     std::string(43, 'j') + R"(",
    "job_info": {"name": "build", "stage": "test", "project_id": "7",
                 "project_path": "group/project", "pipeline_id": 99, "pipeline_iid": 3,
                 "protected": true},
    "git_info": {"repo_url": "https://ci.example.com/group/project.git", "ref": "main",
                 "ref_type": "branch", "sha": ")" +
                     kSha + R"(", "before_sha": "",
                 "refspecs": ["+refs/heads/main:refs/remotes/origin/main"], "depth": 20,
                 "strategy": "fetch", "submodule_strategy": "none", "clean_flags": "-ffdx",
                 "lfs": false},
    "runner_info": {"timeout_seconds": 3600, "runner_id": 5},
    "variables": [{"key": "CI_JOB_ID", "value": "42", "public": true, "masked": false,
                   "file": false, "raw": false}],
    "steps": [{"name": "script", "script": ["make"], "timeout_seconds": 3600,
               "when": "on_success", "allow_failure": false},
              {"name": "release", "script": [], "timeout_seconds": 60, "when": "on_success"}],
    "image": {"name": "alpine:3", "alias": null, "entrypoint": null,
              "docker": {"platform": "linux/amd64"}},
    "services": [{"name": "postgres:16", "alias": "db", "variables": [{"key": "A", "value": "b"}]}],
    "artifacts": [{"name": "out", "paths": ["out/"], "artifact_type": "archive",
                   "artifact_format": "zip", "expire_in": "1 day", "when": "on_success"}],
    "cache": [{"key": "k", "downloads": [{"key": "k", "url": "/cache/k"}],
               "upload_url": "/cache/k", "policy": "pull-push", "paths": ["vendor"],
               "max_size_bytes": 1000}],
    "dependencies": [{"id": 7, "name": "compile",
                      "artifacts_file": {"filename": "a.zip", "size": 0, "sha256": ")" +
                     kDigest + R"("}, "download_url": "/dl/7"}],
    "credentials": [{"type": "registry", "url": "r", "username": "u", "password": "p"},
                    {"type": "git", "url": "https://ci.example.com", "username": "ci",
                     "password": "secret"}],
    "release": {"tag_name": "v1", "milestones": ["m1"], "assets": {"links": []}},
    "lease": {"acknowledge_by": "2026-12-17T07:14:40.5Z", "heartbeat_interval_seconds": 30,
              "lease_timeout_seconds": 300},
    "trace": {"max_bytes": 4194304, "max_chunk_bytes": 16777216, "update_interval_seconds": 3},
    "features": {"failure_reasons": ["script_failure", "runner_system_failure"]},
    "unknown_key": {"ignored": [1, 2, 3]}
  })");
}

// Serialises the edited document and decodes it again, so edits pass through the real decoder. The
// check is an EXPECT because gtest's ASSERT macros need a void function; after a failed decode the
// test goes on with an empty payload.
JobPayload parse(const json& doc) {
  auto payload = ParseJobPayload(doc.dump());
  EXPECT_TRUE(payload.has_value()) << payload.error().Message();
  return payload.value_or(JobPayload{});
}

TEST(JobPayload, DecodesEveryPart) {
  JobPayload p = parse(validPayload());
  // An rt::Error tests true when it holds an error, so false means the payload is valid. This also
  // guards the base document itself.
  EXPECT_FALSE(p.Validate()) << p.Validate().Message();
  EXPECT_EQ(p.ID, 42);
  EXPECT_EQ(p.JobInfo.PipelineID, 99);
  EXPECT_TRUE(p.JobInfo.Protected);
  EXPECT_EQ(p.GitInfo.Depth, 20);
  // 3600 seconds compare equal to one hour, whatever unit the duration counts in.
  EXPECT_EQ(p.RunnerInfo.Timeout(), std::chrono::hours(1));
  ASSERT_TRUE(p.Image.has_value());
  // The alias is an explicit null and the user key further down is missing; both must end as
  // absent, not as an empty string.
  EXPECT_FALSE(p.Image->Alias.has_value());
  EXPECT_EQ(p.Image->Docker->Platform, "linux/amd64");
  EXPECT_FALSE(p.Image->Docker->User.has_value());
  ASSERT_EQ(p.Services.size(), 1u);
  EXPECT_EQ(p.Services[0].Alias, "db");
  EXPECT_EQ(p.Services[0].Variables[0].Value, "b");
  EXPECT_EQ(p.Artifacts[0].ExpireIn, "1 day");
  EXPECT_EQ(p.Cache[0].UploadURL, "/cache/k");
  EXPECT_EQ(p.Dependencies[0].ArtifactsFile.Sha256, kDigest);
  ASSERT_TRUE(p.Release.has_value());
  EXPECT_EQ(p.Release->Milestones, std::vector<std::string>{"m1"});
  // The half second must survive both parsing and formatting.
  EXPECT_EQ(rt::FormatRFC3339(p.Lease.AcknowledgeBy), "2026-12-17T07:14:40.5Z");
  EXPECT_EQ(p.Trace.UpdateInterval(), std::chrono::seconds(3));
  ASSERT_NE(p.Step("release"), nullptr);
  EXPECT_EQ(p.Step("after_script"), nullptr);
  ASSERT_NE(p.Credential("git"), nullptr);
  EXPECT_EQ(p.Credential("git")->Username, "ci");
  // Lookup is by exact type, so a different case finds nothing.
  EXPECT_EQ(p.Credential("Git"), nullptr);
  EXPECT_TRUE(p.AcceptsFailureReason("script_failure"));
  EXPECT_FALSE(p.AcceptsFailureReason("job_execution_timeout"));
  // With the list emptied, the answer for an unlisted reason turns from false to true: no list
  // means no restriction.
  p.Features.FailureReasons.clear();
  EXPECT_TRUE(p.AcceptsFailureReason("anything"));
}

// Pins the exact log output, so that a field added to it, such as a token or variable, fails the
// test. The second check goes through the fmt formatter, which must give the same text as
// FormatForLog.
TEST(JobPayload, LogFormsShowOnlyIdentity) {
  JobPayload p = parse(validPayload());
  EXPECT_EQ(FormatForLog(&p), "job 42 (group/project)");
  EXPECT_EQ(fmt::format("{}", p), "job 42 (group/project)");
  EXPECT_EQ(FormatForLog(nullptr), "<nil>");
  std::vector<log::Attr> attrs = LogAttrs(p);
  // Stops the test on a wrong count, as the lines below index three entries.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].key, "job_id");
  // Reading the value as int64_t also checks that the ID is stored as a number, not as text.
  EXPECT_EQ(std::get<int64_t>(attrs[0].value.Get()), 42);
  EXPECT_EQ(attrs[1].key, "project_path");
  EXPECT_EQ(std::get<std::string>(attrs[1].value.Get()), "group/project");
  EXPECT_EQ(attrs[2].key, "pipeline_id");
  EXPECT_EQ(std::get<int64_t>(attrs[2].value.Get()), 99);
}

// Decoding is lenient where validation is not: this document decodes, though its empty steps would
// fail Validate. A null inside a list is not dropped but becomes an empty record, so the list
// keeps its length of 1.
TEST(JobPayload, NullsAndMissingKeysAreEmpty) {
  auto p = ParseJobPayload(R"({"id":1,"token":null,"steps":null,"image":null,"release":null,
                                "job_info":null,"variables":[null]})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Token, "");
  EXPECT_TRUE(p->Steps.empty());
  EXPECT_FALSE(p->Image.has_value());
  EXPECT_FALSE(p->Release.has_value());
  ASSERT_EQ(p->Variables.size(), 1u);
  EXPECT_EQ(p->Variables[0].Key, "");
}

// Written, read back as the payload's release and written again, a release keeps every byte:
// set texts and lists as themselves, unset texts as null.
TEST(JobPayload, ReleaseRoundTrips) {
  // Sets every text and list, while the second release in the loop sets only its tag, so both the
  // set and the unset form of a field are written and read.
  Release full{.TagName = "v2",
               .Name = "Two",
               .Description = "d",
               .Ref = "main",
               .ReleasedAt = "2026-12-17T00:00:00Z",
               .TagMessage = "m",
               .Milestones = {"m1", "m2"}};
  full.Assets.Links.push_back(
      {.Name = "bin", .URL = "https://x/bin", .Filepath = "/bin", .LinkType = "package"});
  // Leaves Filepath unset, so one list holds a link with the path and one without.
  full.Assets.Links.push_back({.Name = "doc", .URL = "https://x/doc", .LinkType = "other"});
  for (const Release& release : {full, Release{.TagName = "v1"}}) {
    // The full name is needed because the using-declaration at the top makes plain json mean
    // nlohmann's class in this namespace, hiding the codec's namespace of the same name.
    const std::string written = ::brelmoth::api::json::Encode(release).dump();
    JobPayload p;
    // Wraps the text under the payload's release key, so it takes the same decoding path as a job
    // from the coordinator.
    ASSERT_FALSE(::brelmoth::api::json::Decode(R"({"release":)" + written + "}", p));
    ASSERT_TRUE(p.Release.has_value());
    EXPECT_EQ(::brelmoth::api::json::Encode(*p.Release).dump(), written);
  }
}

TEST(JobPayload, WrongTypesAreDecodeErrors) {
  struct Case {
    std::string_view json, error;
  };
  // Byte offsets count from 1: in the fourth text the closing brace after the comma is the ninth
  // character. Integers must be written as integers, so 1.0 and 1e3 are refused although their
  // values are whole, and 9223372036854775808 is one more than int64_t can hold. Errors inside
  // nested data name the full path with list indexes, such as steps[0].script[0].
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"id":)", "unexpected end of JSON input"},
      {R"({"id":1,})", "invalid JSON at byte 9"},
      {"[]", "body: expected an object"},
      {R"({"id":"42"})", "id: expected an integer"},
      {R"({"id":1.0})", "id: expected an integer"},
      {R"({"id":1e3})", "id: expected an integer"},
      {R"({"id":9223372036854775808})", "id: expected an integer of 64 bits"},
      {R"({"job_info":{"pipeline_id":true}})", "job_info.pipeline_id: expected an integer"},
      {R"({"token":5})", "token: expected a text"},
      {R"({"steps":{}})", "steps: expected a list"},
      {R"({"steps":[{"script":[1]}]})", "steps[0].script[0]: expected a text"},
      {R"({"steps":[5]})", "steps[0]: expected an object"},
      {R"({"git_info":{"lfs":"yes"}})", "git_info.lfs: expected a boolean"},
      {R"({"lease":{"acknowledge_by":"tomorrow"}})",
       "lease.acknowledge_by: expected an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    auto p = ParseJobPayload(c.json);
    // Must stop the test here, since reading error() from a successful result is not valid.
    ASSERT_FALSE(p.has_value()) << c.json;
    EXPECT_EQ(p.error().Message(), c.error) << c.json;
  }
}

// INT64_MAX seconds decodes as a valid integer but exceeds what the duration type can hold. Each
// accessor must then give the largest duration; a wrapped product could turn a huge timeout into a
// short or negative one.
TEST(JobPayload, SecondCountsSaturate) {
  json doc = validPayload();
  doc["runner_info"]["timeout_seconds"] = INT64_MAX;
  doc["steps"][0]["timeout_seconds"] = INT64_MAX;
  doc["lease"]["heartbeat_interval_seconds"] = INT64_MAX;
  doc["trace"]["update_interval_seconds"] = INT64_MAX;
  JobPayload p = parse(doc);
  EXPECT_EQ(p.RunnerInfo.Timeout(), rt::Duration::max());
  EXPECT_EQ(p.Steps[0].Timeout(), rt::Duration::max());
  EXPECT_EQ(p.Lease.HeartbeatInterval(), rt::Duration::max());
  EXPECT_EQ(p.Trace.UpdateInterval(), rt::Duration::max());
}

// Applies one edit per case to the valid document and compares the whole message. As the rest of
// the document is valid, each text shows what that edit alone causes, including where several
// faults fold into one message or one fault adds two.
TEST(JobPayload, ValidateOneChangeAtATime) {
  using Edit = std::function<void(json&)>;
  struct Case {
    const char* name;
    Edit edit;
    // Holds the text after the "invalid job payload: " prefix, which the loop adds.
    std::string problem;  // empty: still valid
  };
  const std::string step_when = R"(step "script" has unsupported when "manual")";
  std::string twenty_one = "a";
  // Starts from one segment and adds twenty, giving 21. The case below captures the string by
  // reference, so it must outlive the loop that runs the edits.
  for (int i = 0; i < 20; ++i) twenty_one += "/a";
  // Edits must keep the JSON types right, because the decoder runs first and a wrong type would
  // fail there, before Validate. Cases with an empty problem mark the accepted side of a rule,
  // such as a loopback http URL or a 64-digit SHA.
  const Case cases[] = {
      {"id zero", [](json& d) { d["id"] = 0; }, "id must be positive"},
      {"runner token", [](json& d) { d["token"] = "bcrt_" + std::string(43, 'j'); },
       "token is not a job token"},
      {"short token", [](json& d) { d["token"] = "bcjt_abc"; }, "token is not a job token"},
      {"path with ..", [](json& d) { d["job_info"]["project_path"] = "a/../b"; },
       "job_info.project_path is not a valid project path"},
      {"21 segments", [&](json& d) { d["job_info"]["project_path"] = twenty_one; },
       "job_info.project_path is not a valid project path"},
      {"timeout", [](json& d) { d["runner_info"]["timeout_seconds"] = 0; },
       "runner_info.timeout_seconds must be positive"},
      {"chunk 16 MiB + 1", [](json& d) { d["trace"]["max_chunk_bytes"] = 16777217; },
       "trace limits are invalid"},
      {"chunk 0", [](json& d) { d["trace"]["max_chunk_bytes"] = 0; }, "trace limits are invalid"},
      {"two trace limits",
       [](json& d) {
         // Two limits are broken, yet the message must appear once.
         d["trace"]["max_bytes"] = 0;
         d["trace"]["update_interval_seconds"] = 0;
       },
       "trace limits are invalid"},
      {"heartbeat", [](json& d) { d["lease"].erase("heartbeat_interval_seconds"); },
       "lease.heartbeat_interval_seconds must be positive"},
      {"no steps",
       [](json& d) {
         d["steps"] = json::array();
         // The release data has to go as well; without its step it would add a second problem.
         d.erase("release");
       },
       "steps must not be empty"},
      {"bad step name", [](json& d) { d["steps"][0]["name"] = "build"; },
       R"(unsupported step "build")"},
      {"step timeout", [](json& d) { d["steps"][0]["timeout_seconds"] = -1; },
       R"(step "script" timeout_seconds must be positive)"},
      {"manual", [](json& d) { d["steps"][0]["when"] = "manual"; }, step_when},
      {"empty when", [](json& d) { d["steps"][0].erase("when"); },
       R"(step "script" has unsupported when "")"},
      {"all three step problems",
       [](json& d) {
         // Replaces the whole step, so its when is missing and reads as empty. The three problems
         // must come in the order name, timeout, when.
         d["steps"][0] = json{{"name", "x"}, {"timeout_seconds", 0}};
       },
       R"(unsupported step "x"; step "x" timeout_seconds must be positive; step "x" has )"
       R"(unsupported when "")"},
      {"two bad keys",
       [](json& d) {
         // Two bad keys give one message, which names neither of them.
         d["variables"].push_back({{"key", "A-B"}});
         d["variables"].push_back({{"key", ""}});
       },
       "invalid variable key"},
      {"strategy", [](json& d) { d["git_info"]["strategy"] = ""; },
       R"(unsupported git strategy "")"},
      {"submodules", [](json& d) { d["git_info"]["submodule_strategy"] = "all"; },
       R"(unsupported submodule strategy "all")"},
      {"none skips git checks",
       [](json& d) {
         // Empties the URL and refspecs, which "fetch" would refuse, to show that "none" skips
         // those checks.
         d["git_info"]["strategy"] = "none";
         d["git_info"]["repo_url"] = "";
         d["git_info"]["sha"] = "";
         d["git_info"]["refspecs"] = json::array();
       },
       ""},
      {"plain http remote",
       [](json& d) {
         // Switches to "clone" so that the URL check is seen to cover it too; the other URL cases
         // keep the base document's "fetch".
         d["git_info"]["strategy"] = "clone";
         d["git_info"]["repo_url"] = "http://git.example.com/x.git";
       },
       "git_info.repo_url: plain http is only allowed for loopback hosts"},
      {"plain http loopback",
       [](json& d) { d["git_info"]["repo_url"] = "http://127.0.0.1:8080/x.git"; }, ""},
      {"http without host", [](json& d) { d["git_info"]["repo_url"] = "http:/x.git"; },
       "git_info.repo_url: plain http is only allowed for loopback hosts"},
      {"credentials in URL",
       [](json& d) { d["git_info"]["repo_url"] = "https://u:p@ci.example.com/x.git"; },
       "git_info.repo_url: must not contain credentials"},
      {"ssh", [](json& d) { d["git_info"]["repo_url"] = "ssh://git@ci.example.com/x.git"; },
       "git_info.repo_url: must not contain credentials"},
      {"file", [](json& d) { d["git_info"]["repo_url"] = "file:///etc"; },
       "git_info.repo_url: must be https"},
      {"no scheme", [](json& d) { d["git_info"]["repo_url"] = "ci.example.com/x.git"; },
       "git_info.repo_url: must be https"},
      {"https without host", [](json& d) { d["git_info"]["repo_url"] = "https:///x.git"; },
       "git_info.repo_url: must be absolute"},
      {"not a URL", [](json& d) { d["git_info"]["repo_url"] = "https://h:x/"; },
       "git_info.repo_url: not a URL"},
      {"sha upper case", [](json& d) { d["git_info"]["sha"] = std::string(40, 'A'); },
       "git_info.sha is invalid"},
      {"sha 64", [](json& d) { d["git_info"]["sha"] = std::string(64, 'f'); }, ""},
      {"no refspecs", [](json& d) { d["git_info"]["refspecs"] = json::array(); },
       "git_info.refspecs must not be empty"},
      {"two bad refspecs",
       [](json& d) {
         // The refspec check reports the list as a whole, so two bad entries still give one
         // message.
         d["git_info"]["refspecs"] = {"refs/heads/a..b", "heads/x"};
       },
       "git_info.refspecs contains an invalid refspec"},
      {"depth", [](json& d) { d["git_info"]["depth"] = -1; },
       "git_info.depth must not be negative"},
      {"release without step", [](json& d) { d["steps"].erase(1); },
       "release without a release step"},
      {"dependency upper-case digest",
       [](json& d) { d["dependencies"][0]["artifacts_file"]["sha256"] = std::string(64, 'B'); },
       "dependency 7 is invalid"},
      {"dependency id", [](json& d) { d["dependencies"][0]["id"] = 0; }, "dependency 0 is invalid"},
      {"dependency size", [](json& d) { d["dependencies"][0]["artifacts_file"]["size"] = -1; },
       "dependency 7 is invalid"},
      {"archive gzip", [](json& d) { d["artifacts"][0]["artifact_format"] = "gzip"; },
       "archive artifacts must be zip"},
      {"report tar",
       [](json& d) {
         // With a type other than "archive" only the format problem appears; the next case keeps
         // the archive type and gets two.
         d["artifacts"][0]["artifact_type"] = "junit";
         d["artifacts"][0]["artifact_format"] = "tar";
       },
       R"(artifact "junit" has unsupported format "tar")"},
      {"archive tar", [](json& d) { d["artifacts"][0]["artifact_format"] = "tar"; },
       R"(artifact "archive" has unsupported format "tar"; archive artifacts must be zip)"},
      {"cache without downloads", [](json& d) { d["cache"][0]["downloads"] = json::array(); },
       R"(cache "k" is invalid)"},
      {"cache size", [](json& d) { d["cache"][0]["max_size_bytes"] = 0; },
       R"(cache "k" is invalid)"},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so no edit carries over to the next.
    json doc = validPayload();
    c.edit(doc);
    rt::Error err = parse(doc).Validate();
    if (c.problem.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "invalid job payload: " + c.problem) << c.name;
    }
  }
}

// Breaks four unrelated parts and expects all four problems, in the order Validate checks them.
// That order does not come from the JSON: nlohmann's json writes its keys sorted, so cache stands
// before id in the text but last in the message.
TEST(JobPayload, ValidateListsEveryProblemInOrder) {
  json doc = validPayload();
  doc["id"] = 0;
  doc["token"] = "bcrt_" + std::string(43, 'x');
  doc["git_info"]["sha"] = "nope";
  doc["cache"][0]["max_size_bytes"] = 0;
  EXPECT_EQ(parse(doc).Validate().Message(),
            "invalid job payload: id must be positive; token is not a job token; "
            "git_info.sha is invalid; cache \"k\" is invalid");
}

}  // namespace
}  // namespace brelmoth::api
