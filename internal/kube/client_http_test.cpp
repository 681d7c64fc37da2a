#include "internal/kube/client_http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/rt/tempfile.h"
#include "internal/testing/kube/exec_bridge.h"
#include "internal/testing/kube/fake_kube_server.h"

namespace brelmoth::kube {
namespace {

namespace fake = testing::kube;

// Commands of the test runtime: "cat" echoes its input, "count" writes the size of its input
// once it ended, "fail" writes to standard error and exits with 3, "hang" runs until killed.
class ScriptedProcess : public fake::ExecProcess {
 public:
  explicit ScriptedProcess(std::string command) : command_(std::move(command)) {
    if (command_ == "fail") {
      out_.emplace_back(2, "oops\n");
      done_ = true;
      code_ = 3;
    }
  }
  bool WriteStdin(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (command_ == "cat") out_.emplace_back(1, std::string(data));
    count_ += data.size();
    cv_.notify_all();
    return true;
  }
  void CloseStdin() override {
    std::lock_guard lock(mu_);
    if (command_ == "count") out_.emplace_back(1, std::to_string(count_));
    if (command_ != "hang") done_ = true;
    cv_.notify_all();
  }
  bool ReadOutput(int& stream, std::string& data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !out_.empty() || done_; });
    if (out_.empty()) return false;
    std::tie(stream, data) = std::move(out_.front());
    out_.pop_front();
    return true;
  }
  rt::Result<int> Wait() override { return code_; }
  void Kill() override {
    std::lock_guard lock(mu_);
    done_ = true;
    code_ = 137;
    cv_.notify_all();
  }

 private:
  const std::string command_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> out_;  // guarded by mu_
  size_t count_ = 0;                             // guarded by mu_
  bool done_ = false;                            // guarded by mu_
  int code_ = 0;
};

// Pods that exist only as records: logs echo the request's options, exec runs ScriptedProcess.
class ScriptedRuntime : public fake::PodRuntime {
 public:
  void Attach(fake::FakeKubeServer& server) override { server_ = &server; }
  void PodCreated(const fake::Json&) override {}
  void PodDeleting(const fake::Json& pod) override {
    server_->Store().Remove("pods", pod["metadata"]["namespace"], pod["metadata"]["name"]);
  }
  void KillPod(const fake::Json&) override {}
  void Logs(const fake::Json&, const fake::HttpRequest& req, fake::ResponseWriter& w) override {
    std::string stamp = req.Param("timestamps") == "true" ? "2026-12-17T07:00:00Z " : "";
    std::string body = stamp + "container=" + req.Param("container") +
                       " follow=" + req.Param("follow") + " since=" + req.Param("sinceTime") +
                       " tail=" + req.Param("tailLines") + "\n" + stamp + "second line\n";
    w.Respond(200, {{"Content-Type", "text/plain"}}, body);
  }
  void Exec(const fake::Json&, const fake::HttpRequest& req, fake::ResponseWriter& w) override {
    fake::ServeExec(
        req, w, [](const fake::ExecRequest& r) -> rt::Result<std::unique_ptr<fake::ExecProcess>> {
          return std::make_unique<ScriptedProcess>(r.command.empty() ? "" : r.command[0]);
        });
  }
  void Shutdown() override {}

 private:
  fake::FakeKubeServer* server_ = nullptr;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : server_(options()) {}
  static fake::FakeKubeServer::Options options() {
    fake::FakeKubeServer::Options o;
    o.pods = std::make_unique<ScriptedRuntime>();
    return o;
  }
  RestConfig config(const std::string& token = "") {
    return RestConfig{.Host = server_.URL(),
                      .CAFile = server_.CAFile(),
                      .BearerToken = token.empty() ? server_.AdminToken() : token,
                      .UserAgent = "vorlank-runner"};
  }
  std::unique_ptr<Client> client(const RestConfig& cfg) {
    auto c = NewClient(cfg);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  Pod pod(const std::string& name, StringMap labels = {}) {
    Pod p;
    p.Metadata = ObjectMeta{.Name = name, .Labels = std::move(labels)};
    p.Spec =
        PodSpec{.Containers = std::vector<Container>{Container{.Name = "build", .Image = "x"}}};
    return p;
  }
  fake::FakeKubeServer server_;
  rt::Scope scope_;
};

TEST_F(ClientTest, ObjectsAreCreatedReadListedPatchedAndDeleted) {
  auto c = client(config());
  auto ns = c->Create(scope_, "", Namespace{.Metadata = ObjectMeta{.Name = "job-1"}});
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  EXPECT_FALSE(ns->Metadata.value.UID.or_else("").empty());

  ASSERT_TRUE(c->Create(scope_, "job-1", pod("a", {{"role", "job"}})).has_value());
  ASSERT_TRUE(c->Create(scope_, "job-1", pod("b", {{"role", "other"}})).has_value());
  auto again = c->Create(scope_, "job-1", pod("a"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_EQ(StatusCodeOf(again.error()), 409);

  auto got = c->Get<Pod>(scope_, "job-1", "a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Spec.value.Containers.value[0].Image.value, "x");

  auto by_label = c->List<Pod>(scope_, "job-1", {.LabelSelector = "role=job"});
  ASSERT_TRUE(by_label.has_value()) << by_label.error().Message();
  ASSERT_EQ(by_label->size(), 1u);
  EXPECT_EQ((*by_label)[0].Metadata.value.Name.value, "a");
  auto by_field = c->List<Pod>(scope_, "job-1", {.FieldSelector = "metadata.name=b"});
  ASSERT_TRUE(by_field.has_value());
  ASSERT_EQ(by_field->size(), 1u);

  auto merged = c->Patch<Pod>(scope_, "job-1", "a", PatchType::kJSONMerge,
                              R"({"metadata":{"labels":{"role":null,"x":"y"}}})");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(merged->Metadata.value.Labels.value, (StringMap{{"x", "y"}}));
  auto strategic = c->Patch<Pod>(scope_, "job-1", "a", PatchType::kStrategicMerge,
                                 R"({"spec":{"containers":[{"name":"helper","image":"h"}]}})");
  ASSERT_TRUE(strategic.has_value()) << strategic.error().Message();
  EXPECT_EQ(strategic->Spec.value.Containers.value.size(), 2u);

  ASSERT_FALSE(c->Delete<Pod>(scope_, "job-1", "a", {.GracePeriodSeconds = 0}));
  EXPECT_TRUE(
      server_.WaitFor([](fake::ObjectStore& s) { return s.Snapshot("pods", "job-1").size() == 1; },
                      std::chrono::seconds(10)));
  auto gone = c->Get<Pod>(scope_, "job-1", "a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), R"(pods "a" not found)");
  EXPECT_TRUE(IsNotFound(c->Delete<Secret>(scope_, "job-1", "none")));
}

TEST_F(ClientTest, DryRunsStoreNothingAndSecretsKeepTheirBytes) {
  auto c = client(config());
  NetworkPolicy np;
  np.Metadata = ObjectMeta{.Name = "probe"};
  np.Spec = NetworkPolicySpec{.PodSelector = LabelSelector{},
                              .PolicyTypes = std::vector<std::string>{"Ingress", "Egress"}};
  auto dry =
      c->Create(scope_, "default", np, {.DryRun = true, .Timeout = std::chrono::seconds(55)});
  ASSERT_TRUE(dry.has_value()) << dry.error().Message();
  EXPECT_EQ(server_.Requests().back().query, "dryRun=All&timeout=55s");
  EXPECT_TRUE(IsNotFound(c->Get<NetworkPolicy>(scope_, "default", "probe").error()));

  Secret s;
  s.Metadata = ObjectMeta{.Name = "pull"};
  s.Type = "kubernetes.io/dockerconfigjson";
  s.Data = OrderedMap<Bytes>{{".dockerconfigjson", Bytes{std::string("{\"auths\":{}}\0\xff", 14)}}};
  ASSERT_TRUE(c->Create(scope_, "default", s).has_value());
  auto back = c->Get<Secret>(scope_, "default", "pull");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Data.value, s.Data.value);
}

TEST_F(ClientTest, AccessReviewsAndVersion) {
  server_.AddToken("limited", "runner");
  server_.Grant("runner",
                {.verb = "create", .group = "", .resource = "pods", .subresource = "", .ns = "ci"});
  auto c = client(config("limited"));
  auto ask = [&](std::string verb, std::string ns) {
    SelfSubjectAccessReview r;
    r.Spec = SelfSubjectAccessReviewSpec{
        .ResourceAttributes =
            ResourceAttributes{.Namespace = ns, .Verb = verb, .Group = "", .Resource = "pods"}};
    auto got = c->CreateSelfSubjectAccessReview(scope_, r);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got && got->Status.value.Allowed.or_else(false);
  };
  EXPECT_TRUE(ask("create", "ci"));
  EXPECT_FALSE(ask("delete", "ci"));
  auto forbidden = c->List<Pod>(scope_, "ci");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_TRUE(IsForbidden(forbidden.error()));

  auto v = c->ServerVersion(scope_);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->GitVersion.value, "v1.32.0");
  EXPECT_EQ(server_.Requests().back().Header("User-Agent"), "vorlank-runner");
}

TEST_F(ClientTest, LogStreamsCarryTheirOptions) {
  auto c = client(config());
  ASSERT_TRUE(c->Create(scope_, "default", pod("p")).has_value());
  auto since = std::chrono::sys_days{std::chrono::December / 17 / 2026} + std::chrono::hours(7) +
               std::chrono::milliseconds(3700);
  auto r = c->StreamLogs(scope_, "default", "p",
                         {.Container = "build",
                          .Follow = true,
                          .Timestamps = true,
                          .SinceTime = since,
                          .TailLines = 20});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string all;
  char buf[7];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all,
            "2026-12-17T07:00:00Z container=build follow=true since=2026-12-17T07:00:03Z tail=20\n"
            "2026-12-17T07:00:00Z second line\n");
  auto missing = c->StreamLogs(scope_, "default", "none", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

class BytesReader : public rt::Reader {
 public:
  explicit BytesReader(std::string s) : s_(std::move(s)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - pos_);
    memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST_F(ClientTest, CommandsRunWithTheirStreamsAndExitCodes) {
  auto c = client(config());
  ASSERT_TRUE(c->Create(scope_, "default", pod("p")).has_value());
  std::string input(300000, 'z');
  BytesReader in(input);
  rt::StringWriter out, err;
  rt::Error result = c->Exec(scope_, {.Namespace = "default",
                                      .Pod = "p",
                                      .Container = "helper",
                                      .Command = {"count", "-x"},
                                      .Stdin = &in,
                                      .Stdout = &out,
                                      .Stderr = &err});
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(out.data(), "300000");
  auto req = server_.Requests().back();
  EXPECT_EQ(
      req.query,
      "command=count&command=-x&container=helper&stderr=true&stdin=true&stdout=true&tty=false");

  rt::StringWriter out2, err2;
  result = c->Exec(scope_, {.Namespace = "default",
                            .Pod = "p",
                            .Container = "helper",
                            .Command = {"fail"},
                            .Stdout = &out2,
                            .Stderr = &err2});
  ASSERT_NE(rt::As<ExitError>(result), nullptr) << result.Message();
  EXPECT_EQ(rt::As<ExitError>(result)->Code, 3);
  EXPECT_EQ(result.Message(), "command terminated with exit code 3");
  EXPECT_EQ(err2.data(), "oops\n");

  rt::StringWriter out3;
  result = c->Exec(scope_, {.Namespace = "default",
                            .Pod = "none",
                            .Container = "helper",
                            .Command = {"cat"},
                            .Stdout = &out3});
  EXPECT_TRUE(IsNotFound(result)) << result.Message();
}

TEST_F(ClientTest, AnEndedScopeEndsACommandAtOnce) {
  auto c = client(config());
  ASSERT_TRUE(c->Create(scope_, "default", pod("p")).has_value());
  rt::Scope scope = rt::Scope().WithTimeout(std::chrono::milliseconds(300));
  rt::StringWriter out;
  rt::Error result = c->Exec(scope, {.Namespace = "default",
                                     .Pod = "p",
                                     .Container = "helper",
                                     .Command = {"hang"},
                                     .Stdout = &out});
  EXPECT_TRUE(rt::Is(result, rt::ErrDeadlineExceeded)) << result.Message();
}

TEST_F(ClientTest, ARotatedTokenFileKeepsWorking) {
  auto dir = rt::MkdirTemp("/tmp", "token-");
  ASSERT_TRUE(dir.has_value());
  server_.AddToken("first-token", "admin");
  server_.AddToken("second-token", "admin");
  std::string path = *dir + "/token";
  std::ofstream(path) << "first-token\n";
  RestConfig cfg = config();
  cfg.BearerToken.clear();
  cfg.BearerTokenFile = path;
  auto c = client(cfg);
  ASSERT_TRUE(c->ServerVersion(scope_).has_value());
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer first-token");
  std::ofstream(*dir + "/new") << "second-token\n";
  std::filesystem::rename(*dir + "/new", path);
  ASSERT_TRUE(c->ServerVersion(scope_).has_value());
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer second-token");
  std::filesystem::remove_all(*dir);
}

// No error text holds a bearer token or a private key, whatever went wrong.
TEST_F(ClientTest, SecretsNeverReachErrorTexts) {
  const std::string token = "tok-3f9a7c1b";
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nS3CR3TKEYMATERIAL\n-----END PRIVATE KEY-----\n";
  std::vector<rt::Error> errors;
  RestConfig wrong = config(token);  // an unknown token: 401
  auto c = client(wrong);
  errors.push_back(c->ServerVersion(scope_).error());
  errors.push_back(c->Get<Pod>(scope_, "default", "x").error());
  RestConfig bad_key = config(token);
  bad_key.CertData = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  bad_key.KeyData = key;
  errors.push_back(NewClient(bad_key).error());
  RestConfig no_ca = config(token);
  no_ca.CAFile = "/nonexistent/ca.pem";
  errors.push_back(NewClient(no_ca).error());
  RestConfig unreachable = config(token);
  unreachable.Host = "https://127.0.0.1:1";
  auto u = client(unreachable);
  errors.push_back(u->ServerVersion(scope_).error());
  RestConfig plain = config(token);
  plain.Host = "http://" + token + "@127.0.0.1:1";
  errors.push_back(NewClient(plain).error());
  for (const rt::Error& e : errors) {
    ASSERT_TRUE(e);
    for (rt::Error link = e; link; link = link.Cause()) {
      EXPECT_EQ(link.Message().find(token), std::string::npos) << link.Message();
      EXPECT_EQ(link.Message().find("S3CR3T"), std::string::npos) << link.Message();
    }
  }
  EXPECT_EQ(StatusCodeOf(errors[0]), 401);
}

}  // namespace
}  // namespace brelmoth::kube
