/*
 * Tests the configuration rewrites on real files, together with the helpers they rest on: encoding
 * an entry, splitting the text, the lock, atomic writes and the system ID file. The file tests
 * share a fixture that gives each its own folder, and compare whole file contents, modes and
 * folder listings, so that a stray byte or a leftover temporary file shows. Expected texts are
 * built from shellEntry, the counterpart of shellRunner. Threads stand in for concurrent callers,
 * a second open of the lock file for another process, and a forked child for a user without root's
 * rights.
 */
#include "internal/config/rewrite.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "internal/config/decode.h"
#include "internal/config/files.h"
#include "internal/config/system_id.h"
#include "internal/rt/failing_random_test_util.h"
#include "internal/rt/fd.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::config {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each token has the prefix and 43 characters, as many as 32 bytes take in unpadded base64url. The
// four differ in their letter, so none is found inside another when a test replaces one of them.
const std::string kTokenA = "bcrt_" + std::string(43, 'a');
const std::string kTokenB = "bcrt_" + std::string(43, 'b');
const std::string kTokenC = "bcrt_" + std::string(43, 'c');
const std::string kTokenNew = "bcrt_" + std::string(43, 'n');

// Each test gets a fresh folder under the test temp folder, removed with all its content when the
// test ends, so no test sees another's files.
class RewriteTest : public ::testing::Test {
 protected:
  RewriteTest() : dir_(*rt::MkdirTemp(::testing::TempDir(), "rewrite-test-")) {}
  ~RewriteTest() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file; the caller can read it at once. An existing file is truncated but keeps its mode.
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks off the file type but keeps the sticky, setuid and setgid bits, so that a mode such as
    // 01777 can be compared whole.
    return st.st_mode & 07777;
  }
  // Every name in the folder, so that a leftover temporary file shows.
  std::vector<std::string> Names(const std::string& folder = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? dir_ : folder)) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator gives names in no fixed order; sorting lets the tests compare with
    // ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// The smallest runner the file tests use. Its fields must stay in step with shellEntry, which
// spells out the text expected for it.
Runner shellRunner(std::string name, std::string token) {
  Runner r;
  r.Name = std::move(name);
  r.URL = "https://ci.example.com";
  r.Token = std::move(token);
  r.Executor = "shell";
  r.Shell = "bash";
  return r;
}

// The entry EncodeRunner gives for shellRunner with the same name and token. `limit` and
// `request_concurrency` are there although they are zero. The header line is 12 characters long,
// which a removal test uses to swap it for another.
std::string shellEntry(const std::string& name, const std::string& token) {
  return "[[runners]]\n"
         "  name = \"" +
         name +
         "\"\n"
         "  url = \"https://ci.example.com\"\n"
         "  token = \"" +
         token +
         "\"\n"
         "  executor = \"shell\"\n"
         "  shell = \"bash\"\n"
         "  limit = 0\n"
         "  request_concurrency = 0\n";
}

TEST(EncodeRunnerTest, EntriesOfEachExecutor) {
  EXPECT_EQ(*EncodeRunner(shellRunner("r1", kTokenA)), shellEntry("r1", kTokenA));

  // A section follows the runner's own keys, indented two further spaces. Numbers and booleans
  // left at their default are still written, such as `privileged = false`, while unset texts and
  // lists, such as the host or the volumes, are left out.
  Runner docker = shellRunner("d", kTokenA);
  docker.Executor = "docker";
  docker.Limit = 2;
  docker.Docker = std::make_shared<Docker>();
  docker.Docker->Image = "alpine:3";
  docker.Docker->PullPolicy = {"if-not-present"};
  EXPECT_EQ(*EncodeRunner(docker),
            "[[runners]]\n"
            "  name = \"d\"\n"
            "  url = \"https://ci.example.com\"\n"
            "  token = \"" +
                kTokenA +
                "\"\n"
                "  executor = \"docker\"\n"
                "  shell = \"bash\"\n"
                "  limit = 2\n"
                "  request_concurrency = 0\n"
                "  [runners.docker]\n"
                "    image = \"alpine:3\"\n"
                "    privileged = false\n"
                "    pull_policy = [\"if-not-present\"]\n"
                "    network_mtu = 0\n"
                "    pids_limit = 0\n"
                "    shm_size = 0\n");

  // With an empty token the `token` key is missing altogether and only `token_file` is written.
  Runner kube = shellRunner("k", "");
  kube.TokenFile = "/etc/token";
  kube.Executor = "kubernetes";
  kube.Kubernetes = std::make_shared<Kubernetes>();
  kube.Kubernetes->NamespaceStrategy = "shared";
  kube.Kubernetes->Namespace = "ci";
  kube.Kubernetes->PullPolicy = {"if-not-present", "always"};
  kube.Kubernetes->Build.CPULimit = "2";
  // The key holds a dot and a slash, which a bare TOML key cannot, so it is expected in quotes.
  // Unquoted, the dot would split it into nested tables.
  kube.Kubernetes->NodeSelector = {{"kubernetes.io/os", "linux"}};
  // False and zero are set values here and must be written, unlike fields that were not set:
  // `run_as_user = 0` appears below, `run_as_group` does not.
  kube.Kubernetes->NetworkPolicy.emplace().Enabled = false;
  kube.Kubernetes->NetworkPolicy->AllowedPorts = {80, 443};
  kube.Kubernetes->RunAsUser = 0;
  EXPECT_EQ(*EncodeRunner(kube),
            "[[runners]]\n"
            "  name = \"k\"\n"
            "  url = \"https://ci.example.com\"\n"
            "  token_file = \"/etc/token\"\n"
            "  executor = \"kubernetes\"\n"
            "  shell = \"bash\"\n"
            "  limit = 0\n"
            "  request_concurrency = 0\n"
            "  [runners.kubernetes]\n"
            "    namespace_strategy = \"shared\"\n"
            "    namespace = \"ci\"\n"
            "    pull_policy = [\"if-not-present\", \"always\"]\n"
            "    run_as_user = 0\n"
            "    [runners.kubernetes.build]\n"
            "      cpu_limit = \"2\"\n"
            "    [runners.kubernetes.node_selector]\n"
            "      \"kubernetes.io/os\" = \"linux\"\n"
            "    [runners.kubernetes.network_policy]\n"
            "      enabled = false\n"
            "      allowed_ports = [80, 443]\n");
}

TEST(EncodeRunnerTest, EscapesTextsAndRefusesInvalidUtf8) {
  Runner r = shellRunner("r", kTokenA);
  r.Environment = {"A=\"q\" \\ \t\n\x01\x7f ü"};
  EXPECT_THAT(*EncodeRunner(r),
              HasSubstr("  environment = [\"A=\\\"q\\\" \\\\ \\t\\n\\u0001\\u007F ü\"]\n"));
  // What is written reads back as the same text.
  auto parsed = Parse(std::string(kNewFileHeader) + *EncodeRunner(r), "/tmp");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // Comparing with the runner's own list shows that the escapes are undone on reading, whatever
  // form they took in the text.
  EXPECT_EQ(parsed->Runners[0].Environment, r.Environment);

  // The byte 0xFF occurs nowhere in valid UTF-8. The expected message names the key, so that a
  // user with many scripts knows which one to mend.
  r.PreBuildScript = "bad \xff byte";
  auto bad = EncodeRunner(r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cannot write the runner entry: pre_build_script is not valid UTF-8");
}

// A runner with every key of every section set to a value other than its default.
Runner everyKeySet() {
  // Sets a token and a token file, and both a docker and a kubernetes section, which no single
  // real runner needs. It is meant for encoding and decoding only. A new configuration key has to
  // be added here, or the round trip does not cover it.
  Runner r = shellRunner("all", kTokenA);
  r.TokenFile = "/etc/token";
  r.TLSCAFile = "/etc/ca.pem";
  r.LoginShell = true;
  r.BuildsDir = "/b";
  r.CacheDir = "/c";
  r.WorkDir = "/w";
  r.Limit = 3;
  r.RequestConcurrency = 2;
  r.Environment = {"A=1", "B=2"};
  r.PreGetSourcesScript = "echo 1";
  r.PostGetSourcesScript = "echo 2";
  r.PreBuildScript = "echo 3";
  r.PostBuildScript = "echo 4";
  r.DebugTraceDisabled = true;
  r.GitBinary = "/usr/bin/git";

  // The section is shared by pointer, so `d` names the very object `r.Docker` holds, and the
  // assignment below fills it in place.
  Docker& d = *(r.Docker = std::make_shared<Docker>());
  d = Docker{.Host = "unix:///d.sock",
             .TLSCertPath = "/certs",
             .TLSVerify = true,
             .Image = "alpine",
             .HelperImage = "busybox",
             .Privileged = true,
             .PullPolicy = {"never"},
             .AllowedPullPolicies = {"always"},
             .Volumes = {"/v"},
             .NetworkMode = "bridge",
             .NetworkMTU = 1400,
             .Memory = "1g",
             .MemorySwap = "2g",
             .MemoryReservation = "512m",
             .CPUs = "1.5",
             .CPUSetCPUs = "0-1",
             .ServiceMemory = "256m",
             .ServiceCPUs = "0.5",
             .PidsLimit = 10,
             .ShmSize = 64,
             .User = "1000",
             .AllowedUsers = {"1000"},
             .CapAdd = {"NET_ADMIN"},
             .CapDrop = {"ALL"},
             .SecurityOpt = {"no-new-privileges"},
             .DNS = {"1.1.1.1"},
             .DNSSearch = {"example"},
             .ExtraHosts = {"h:1.2.3.4"},
             .AllowedImages = {"a*"},
             .AllowedServices = {"s*"},
             .ServicesLimit = 0,
             .WaitForServicesTimeout = -1,
             .DisableCache = true};

  Kubernetes& k = *(r.Kubernetes = std::make_shared<Kubernetes>());
  k.Host = "https://k8s";
  k.KubeConfig = "/kc";
  k.CAFile = "/ca";
  k.BearerTokenFile = "/bt";
  k.NamespaceStrategy = "shared";
  k.Namespace = "ci";
  k.NamespacePrefix = "p-";
  k.DefaultImage = "alpine";
  k.HelperImage = "busybox";
  k.AllowedImages = {"a*"};
  k.AllowedServices = {"s*"};
  k.PullPolicy = {"always", "never"};
  k.AllowedPullPolicies = {"always"};
  k.RequireImageDigest = true;
  k.ImagePullSecrets = {"regcred"};
  k.ServiceAccount = "builder";
  k.AllowedUsers = {"1000"};
  // Zero counts as a set value here, as it does for the user ID and the reconnect attempts below;
  // a writer that took zero for unset would lose these keys.
  k.ServicesLimit = 0;
  k.WaitForServicesTimeout = 5;
  // Build gets all six values by position, each different, so that two swapped keys would show.
  // The other three get one value each, which covers partly filled tables.
  k.Build = {"1", "2", "1Gi", "2Gi", "3Gi", "4Gi"};
  k.Helper = {.CPULimit = "1"};
  k.Service = {.MemoryLimit = "1Gi"};
  k.Prepare = {.EphemeralStorageRequest = "1Gi"};
  k.MaxCPULimit = "4";
  k.MaxMemoryLimit = "8Gi";
  k.MaxEphemeralStorageLimit = "20Gi";
  k.NodeSelector = {{"kubernetes.io/os", "linux"}, {"zone", "a"}};
  k.NodeSelectorOverwriteAllowed = "*";
  k.Tolerations = {"gpu:NoSchedule"};
  k.TolerationsOverwriteAllowed = "*";
  k.Affinity.Text = "{}";
  k.PodSpecPatch = "{\"x\": 1}";
  k.RuntimeClassName = "gvisor";
  k.SchedulerName = "s";
  k.PriorityClassName = "p";
  k.PodLabels = {{"team", "ci"}};
  k.PodAnnotations = {{"note", "any text"}};
  k.RunAsUser = 0;
  k.RunAsGroup = 1;
  k.FSGroup = 2;
  k.RunAsNonRoot = true;
  k.ReadOnlyRootFilesystem = true;
  // `Enabled` is false on purpose: a false that was set must come back as set.
  k.NetworkPolicy = {
      .Enabled = false, .Required = true, .AllowedCIDRs = {"10.0.0.0/8"}, .AllowedPorts = {22}};
  k.Cache = {.Mode = "volume", .StorageClass = "fast", .Size = "5Gi", .AccessMode = "RWX"};
  k.PollInterval.Text = "1s";
  k.PollTimeout.Text = "2m";
  k.NodeLostTimeout.Text = "1m";
  k.LogReconnectAttempts = 0;
  k.CleanupInterval.Text = "10s";
  k.CleanupGracePeriod.Text = "5s";
  k.TerminateGracePeriod.Text = "1m";
  return r;
}

// Encoded, decoded and encoded again, a runner keeps every byte and every field: a key that
// the writer drops, the reader skips or the table lacks shows here.
TEST(EncodeRunnerTest, EveryKeyRoundTrips) {
  // The path is Runner to text, text to Runner, and back to text. decodeConfig is used rather than
  // Parse because Parse also checks what the values name, such as a token file that must exist,
  // and /etc/token need not.
  const Runner written = everyKeySet();
  auto text = EncodeRunner(written);
  ASSERT_TRUE(text) << text.error().Message();
  auto decoded = decodeConfig(*text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->Runners.size(), 1u);
  const Runner& read = decoded->Runners[0];
  // Shows a key that is written but lost or altered in reading: the second text would differ from
  // the first.
  EXPECT_EQ(*EncodeRunner(read), *text);
  ASSERT_TRUE(read.Docker && read.Kubernetes);
  // The texts alone cannot show a key that the writer drops, since it would be missing from both.
  // Comparing the sections field by field does.
  EXPECT_TRUE(*read.Docker == *written.Docker);
  EXPECT_TRUE(*read.Kubernetes == *written.Kubernetes);

  // An empty section keeps its header; an empty value sub-table is left out.
  Runner bare = shellRunner("bare", kTokenA);
  bare.Kubernetes = std::make_shared<Kubernetes>();
  // The cache section is present but has no values, and it must come back as present. The build
  // table, also without values, gets no header.
  bare.Kubernetes->Cache.emplace();
  auto bare_text = EncodeRunner(bare);
  EXPECT_THAT(*bare_text, HasSubstr("  [runners.kubernetes]\n    [runners.kubernetes.cache]\n"));
  auto bare_read = decodeConfig(*bare_text);
  ASSERT_TRUE(bare_read) << bare_read.error().Message();
  EXPECT_TRUE(*bare_read->Runners[0].Kubernetes == *bare.Kubernetes);
}

TEST_F(RewriteTest, AppendCreatesThePrivateFolderAndTheFileWithTheHeader) {
  const std::string folder = Path("new/conf");
  const std::string path = folder + "/config.toml";
  // An rt::Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  // The tests below use the same form.
  ASSERT_FALSE(AppendRunner(path, shellRunner("r1", kTokenA)));
  EXPECT_EQ(kNewFileHeader.size(), 164u);
  // The header text ends in an empty line of its own and AppendRunner adds another, so two empty
  // lines stand before the first entry of a new file.
  EXPECT_EQ(Read(path), std::string(kNewFileHeader) + "\n" + shellEntry("r1", kTokenA));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(folder), 0700);
  // The parent made on the way must be as private as the folder that was asked for.
  EXPECT_EQ(ModeOf(Path("new")), 0700);
  // Only the file and the rewrite lock file: no temporary file is left.
  EXPECT_THAT(Names(folder), ::testing::ElementsAre("config.toml", "config.toml.lock"));
  ASSERT_TRUE(Load(path).has_value());

  // An empty file is treated like a missing one.
  const std::string empty = Write("empty.toml", "");
  ASSERT_FALSE(AppendRunner(empty, shellRunner("r1", kTokenA)));
  EXPECT_EQ(Read(empty), std::string(kNewFileHeader) + "\n" + shellEntry("r1", kTokenA));
}

TEST_F(RewriteTest, AppendKeepsEveryByteAndAddsTheMissingLineFeed) {
  // Ends in a comment without a line feed. An entry put straight behind it would become part of
  // that comment.
  const std::string original =
      "# mine\nconcurrent = 4 # four\n\n" + shellEntry("r1", kTokenA) + "  # last comment";
  const std::string path = Write("config.toml", original);
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(AppendRunner(path, shellRunner("r2", kTokenB)));
  // The first line feed ends the comment, the second makes the empty line before the entry.
  EXPECT_EQ(Read(path), original + "\n\n" + shellEntry("r2", kTokenB));
  // The file was opened to all readers above; replacing it must bring it back to owner-only, since
  // it holds tokens.
  EXPECT_EQ(ModeOf(path), 0600);
}

TEST_F(RewriteTest, AppendWritesNothingWhenTheResultWouldNotLoad) {
  const std::string original = shellEntry("r1", kTokenA);
  const std::string path = Write("config.toml", original);

  // The new entry is fine by itself. The name clash shows only when the whole resulting text is
  // parsed.
  auto duplicate = AppendRunner(path, shellRunner("r1", kTokenB));
  EXPECT_THAT(duplicate.Message(),
              ::testing::StartsWith("the configuration with the new runner is invalid: "));
  EXPECT_THAT(duplicate.Message(), HasSubstr("duplicate runner name"));

  Runner no_token_file = shellRunner("r2", "");
  // The token file is named but never made, so loading the result fails although the entry itself
  // is well formed.
  no_token_file.TokenFile = Path("missing-token");
  EXPECT_THAT(AppendRunner(path, no_token_file).Message(), HasSubstr("token_file:"));

  // A result over the load limit would never load again.
  const std::string big = Write("big.toml", "# " + std::string(kMaxFileSize - 100, 'x') + "\n");
  auto too_large = AppendRunner(big, shellRunner("r3", kTokenC));
  EXPECT_EQ(too_large.Message(),
            "the configuration with the new runner is invalid: the configuration would be larger "
            "than 1048576 bytes");
  // Read after both refusals above, so this one comparison covers the duplicate name and the
  // missing token file.
  EXPECT_EQ(Read(path), original);
  EXPECT_EQ(Read(big).size(), kMaxFileSize - 100 + 3);
}

TEST(SplitBlocksTest, HeadBlocksAndTail) {
  // Mixes the cases that decide where a line goes: a header with inner spaces, a comment and a
  // carriage return, a table below a runner, a comment between two runners, and a foreign table at
  // the end.
  const std::string text =
      "concurrent = 2\n"
      "[[ runners ]]   # first\r\n"
      "  name = \"a\"\n"
      "  [runners.docker]\n"
      "    image = \"x\"\n"
      "# about a\n"
      "\n"
      "[[runners]]\n"
      "  name = \"b\"\n"
      "[other]\n"
      "k = 1\n";
  RunnerBlocks b = splitBlocks(text);
  EXPECT_EQ(b.head, "concurrent = 2\n");
  ASSERT_EQ(b.blocks.size(), 2u);
  // The carriage return is kept, the docker table stays with its runner, and "# about a" with the
  // empty line after it goes to the block above, not to the next one.
  EXPECT_EQ(b.blocks[0],
            "[[ runners ]]   # first\r\n  name = \"a\"\n  [runners.docker]\n    image = \"x\"\n"
            "# about a\n\n");
  EXPECT_EQ(b.blocks[1], "[[runners]]\n  name = \"b\"\n");
  EXPECT_EQ(b.tail, "[other]\nk = 1\n");
}

TEST_F(RewriteTest, RemoveTakesWholeBlocksAndKeepsTheRest) {
  const std::string head = "# head comment\nconcurrent = 3\n\n";
  const std::string first = shellEntry("a", kTokenA) + "\n";
  // substr(12) cuts the plain header line off the entry so that a differently written one can take
  // its place. The trailing comment must go together with the block.
  const std::string second =
      "[[ runners ]] # the second\n" + shellEntry("b", kTokenB).substr(12) + "  # trailing\n\n";
  const std::string third = shellEntry("c", kTokenC);
  const std::string path = Write("config.toml", head + first + second + third);

  auto removed = RemoveRunners(path, [](const Runner& r) { return r.Name == "b"; });
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].Name, "b");
  // The returned runners are loaded ones: ResolvedToken is filled in although the file only has
  // the `token` key. A caller can still use the token after the entry is gone.
  EXPECT_EQ((*removed)[0].ResolvedToken, kTokenB);
  EXPECT_EQ(Read(path), head + first + third);
  EXPECT_EQ(ModeOf(path), 0600);

  // Nothing picked: nothing written.
  ::chmod(path.c_str(), 0640);
  // A write would set the mode to 0600. That the file still has 0640 afterwards proves it was not
  // replaced, which equal content alone could not.
  removed = RemoveRunners(path, [](const Runner&) { return false; });
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(ModeOf(path), 0640);
  // The lock file stays after the lock is released; only temporary files must be gone.
  EXPECT_THAT(Names(), ::testing::ElementsAre("config.toml", "config.toml.lock"));
}

TEST_F(RewriteTest, RemoveRefusesEntriesItCannotLocate) {
  // Valid TOML that loads one runner, but without a [[runners]] line. One runner against no blocks
  // makes RemoveRunners refuse instead of guessing what to cut.
  const std::string text =
      "runners = [{ name = \"a\", url = \"https://ci.example.com\", token = \"" + kTokenA +
      "\", executor = \"shell\" }]\n";
  const std::string path = Write("config.toml", text);
  auto removed = RemoveRunners(path, [](const Runner&) { return true; });
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(),
            "cannot edit the configuration file automatically: its [[runners]] tables could not "
            "be located; edit it by hand");
  EXPECT_EQ(Read(path), text);
}

TEST_F(RewriteTest, ReplaceTokenInPlace) {
  const std::string before =
      "# keep\n" + shellEntry("a", kTokenA) + "\n" + shellEntry("b", kTokenB);
  const std::string path = Write("config.toml", before);
  // Run before the store on purpose: ReplaceToken can only succeed next if the check left the old
  // token in the file.
  ASSERT_FALSE(CheckTokenReplaceable(path, shellRunner("b", kTokenB), kTokenB));
  ASSERT_FALSE(ReplaceToken(path, shellRunner("b", kTokenB), kTokenB, kTokenNew));
  // Comparing the whole file shows that the comment and the entry of runner "a" kept every byte.
  EXPECT_EQ(Read(path), "# keep\n" + shellEntry("a", kTokenA) + "\n" + shellEntry("b", kTokenNew));

  // The prefix alone does not make a token. This is refused before the file is opened, so the old
  // token would stay in place.
  EXPECT_EQ(ReplaceToken(path, shellRunner("b", kTokenNew), kTokenNew, "bcrt_short").Message(),
            "the new token is not a runner authentication token");
}

TEST_F(RewriteTest, ReplaceTokenRefusesATokenThatAlsoStandsElsewhere) {
  // The token stands twice, once in a comment. Replacing only one of the two would mean guessing
  // which is the real one, so neither is touched.
  const std::string before = "# old token: " + kTokenA + "\n" + shellEntry("a", kTokenA);
  const std::string path = Write("config.toml", before);
  const std::string want =
      "cannot store the new token: the previous token does not appear exactly once in the "
      "configuration file";
  // Both calls end in textWithToken, hence the same message. The check therefore warns of this
  // before a new token is asked for.
  EXPECT_EQ(CheckTokenReplaceable(path, shellRunner("a", kTokenA), kTokenA).Message(), want);
  EXPECT_EQ(ReplaceToken(path, shellRunner("a", kTokenA), kTokenA, kTokenNew).Message(), want);
  EXPECT_EQ(Read(path), before);
}

TEST_F(RewriteTest, ReplaceTokenWritesOnlyTheTokenFile) {
  const std::string token_file = Write("token", kTokenA + "\n");
  const std::string before =
      "[[runners]]\n  name = \"a\"\n  url = \"https://ci.example.com\"\n"
      "  token_file = \"token\"\n  executor = \"shell\"\n";
  const std::string path = Write("config.toml", before);
  // Load turns the relative name "token" into a path beside the configuration file. ReplaceToken
  // writes to TokenFile as it is given, so it needs this loaded runner and not one with the
  // relative name.
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const Runner& r = loaded->Runners[0];
  EXPECT_EQ(r.TokenFile, token_file);
  ASSERT_FALSE(CheckTokenReplaceable(path, r, kTokenA));
  ASSERT_FALSE(ReplaceToken(path, r, kTokenA, kTokenNew));
  EXPECT_EQ(Read(token_file), kTokenNew + "\n");
  EXPECT_EQ(ModeOf(token_file), 0600);
  // The configuration holds only the name of the token file, so it must stay the same while the
  // token changes.
  EXPECT_EQ(Read(path), before);
}

// Runs `fn` in a child process without the rights of root (as "nobody" when this process is
// root), so that folder modes hold; returns what it returned.
std::string unprivileged(const std::function<std::string()>& fn) {
  // The pipe carries the child's text back, since nothing the child changes in its own memory
  // reaches the parent.
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    // Groups go first and the user last: once the user ID is dropped, the process may no longer
    // change its groups. Any failure ends the child with 126, so that `fn` never runs with root's
    // rights by mistake.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(126);
    }
    // The child leaves through _exit, so the test program's exit handlers and buffered output do
    // not run a second time. Status 125 means that the text could not be sent.
    const std::string got = fn();
    ::_exit(rt::WriteAll(pipe_fds[1], got) ? 125 : 0);
  }
  ::close(pipe_fds[1]);
  // Reading ends only when every write end is closed, which is why the parent closes its own
  // first. Waiting for the child before reading could hang on a text larger than the pipe holds.
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return got;
}

TEST_F(RewriteTest, CheckTokenReplaceableSeesAFolderItCannotWrite) {
  const std::string folder = Path("ro");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/config.toml";
  std::ofstream(path) << shellEntry("a", kTokenA);
  ::chmod(path.c_str(), 0644);
  ::chmod(dir_.c_str(), 0755);  // the test's folder is owner-only: let the other user in
  ::chmod(folder.c_str(), 0555);
  // Root may write to a folder whatever its mode, so the call has to run in the child for 0555 to
  // mean anything.
  const std::string got = unprivileged(
      [&] { return CheckTokenReplaceable(path, shellRunner("a", kTokenA), kTokenA).Message(); });
  // An EXPECT does not leave the test, so the mode is restored below even on a failure; otherwise
  // the fixture could not remove the file in this folder.
  EXPECT_THAT(got, HasSubstr("permission denied"));
  ::chmod(folder.c_str(), 0700);
}

TEST_F(RewriteTest, PrivateFoldersAreMadeOnlyWhereMissing) {
  // An existing folder keeps its mode, every folder made gets 0700.
  ASSERT_EQ(::mkdir(Path("open").c_str(), 0700), 0);
  // Set with chmod because the mode given to mkdir is cut by the umask. The sticky, open-to-all
  // mode is one that a careless fix to 0700 would visibly change.
  ASSERT_EQ(::chmod(Path("open").c_str(), 01777), 0);
  ASSERT_FALSE(MkdirPrivate(Path("open")));
  // Two folders are missing here, so both the parent and the last one have to be made and checked.
  ASSERT_FALSE(MkdirPrivate(Path("open/a/b")));
  EXPECT_EQ(ModeOf(Path("open")), 01777);
  EXPECT_EQ(ModeOf(Path("open/a")), 0700);
  EXPECT_EQ(ModeOf(Path("open/a/b")), 0700);
  // A folder whose state cannot be read (a file stands in its way) is no success.
  Write("file", "");
  EXPECT_EQ(MkdirPrivate(Path("file/sub")).Message(),
            "mkdir " + Path("file/sub") + ": not a directory");
}

TEST_F(RewriteTest, WriteFileAtomicReplacesAndLeavesNoTemporaryFile) {
  const std::string path = Write("secret", "old");
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(ModeOf(path), 0600);
  // A failed write (the target is a folder) leaves the folder as it was.
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  // Renaming a file over a folder fails, so this gets as far as a temporary file can exist. The
  // listing below shows that it was cleaned up.
  EXPECT_TRUE(WriteFileAtomic(Path("folder"), "x", 0600));
  EXPECT_THAT(Names(), ::testing::ElementsAre("folder", "secret"));
}

TEST_F(RewriteTest, ConcurrentRewritesLoseNothing) {
  const std::string path = Path("config.toml");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // 42 letters and one that depends on the thread, 'a' for 0 up to 'h' for 7: full length, and
      // different for each runner.
      std::string token = "bcrt_" + std::string(42, 'x') + static_cast<char>('a' + i);
      // The file does not exist at first, so the threads also race to create it. EXPECT is used
      // because an ASSERT would leave only the lambda.
      EXPECT_FALSE(AppendRunner(path, shellRunner("r" + std::to_string(i), token)));
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // Without the lock, two threads could read the same text and the later write would drop the
  // other's runner; the count would then fall short of eight.
  EXPECT_EQ(loaded->Runners.size(), static_cast<size_t>(kThreads));
}

TEST_F(RewriteTest, RewriteLockIsHonouredAcrossOpenFilesButLeavesTheRunLockFree) {
  const std::string path = Path("config.toml");
  // Tries, without waiting, to lock one byte of the lock file, and gives it up again on return.
  // There is no O_CREAT, so it works only after an Acquire has made the file.
  auto tryLock = [&](off_t start) {
    // Open-file-description locks belong to the open file and not to the process, so a fresh open
    // in this same process conflicts just as another process would.
    rt::UniqueFd fd(::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    // The braces also set l_pid to 0, which these locks require.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    return ::fcntl(fd.Get(), F_OFD_SETLK, &range) == 0;
  };
  {
    auto lock = RewriteLock::Acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    // Without reentrancy this would wait forever for the lock its own thread holds.
    auto again = RewriteLock::Acquire(path);  // reentrant on this thread
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(ModeOf(path + ".lock"), 0600);
    EXPECT_FALSE(tryLock(1));  // another process's rewrite waits
    EXPECT_TRUE(tryLock(0));   // `run` still starts
  }
  // Both objects are gone at the end of the block, and with the outer one the lock on byte 1 must
  // be gone too.
  EXPECT_TRUE(tryLock(1));
}

TEST_F(RewriteTest, WaitingForTheRewriteLockEndsWithTheScope) {
  const std::string path = Path("config.toml");
  // Held by another thread of this process, then by another process (an open file of its own).
  std::promise<void> held, release;
  std::thread holder([&] {
    auto lock = RewriteLock::Acquire(path);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The first round waits on the lock inside this process, the second on the file lock. These are
  // separate waits, and the scope has to end both.
  for (bool other_process : {false, true}) {
    SCOPED_TRACE(other_process);
    // Declared inside the loop so that its file is closed, and its lock freed, at the end of the
    // second round; the last Acquire relies on that.
    rt::UniqueFd other;
    if (other_process) {
      // The thread must have let go and ended before byte 1 is locked here, since F_OFD_SETLK
      // fails at once instead of waiting.
      release.set_value();
      holder.join();
      other.Reset(::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC));
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = 1;
      range.l_len = 1;
      ASSERT_EQ(::fcntl(other.Get(), F_OFD_SETLK, &range), 0);
    }
    // A fresh child scope for each round: a cancelled one would end the second wait before it
    // began.
    rt::Scope scope = rt::Scope().Child();
    // Runs on a thread of its own, so that this one is free to cancel the scope while the other
    // waits.
    auto waiter = std::async(std::launch::async, [&] { return RewriteLock::Acquire(path, scope); });
    // A timeout is the wanted outcome: after 50 ms the call must still be waiting, neither failed
    // nor in possession of the lock.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    scope.Cancel();
    auto got = waiter.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(rt::Is(got.error(), rt::ErrCanceled)) << got.error().Message();
  }
  // Once free, the lock is had again.
  EXPECT_TRUE(RewriteLock::Acquire(path).has_value());
}

TEST_F(RewriteTest, SystemIDIsCreatedOnceAndKept) {
  const std::string folder = Path("sub");
  auto id = LoadOrCreateSystemID(folder);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // A new ID is "s_" and 12 lower-case hexadecimal digits, stored with a line feed that is not
  // part of the ID.
  EXPECT_THAT(*id, MatchesRegex("s_[0-9a-f]{12}"));
  const std::string file = folder + "/.runner_system_id";
  EXPECT_EQ(Read(file), *id + "\n");
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(folder), 0700);
  EXPECT_THAT(Names(folder), ::testing::ElementsAre(".runner_system_id"));
  // The second call has to read the file: a newly made ID would be random and so differ.
  EXPECT_EQ(*LoadOrCreateSystemID(folder), *id);

  // An ID put there by hand need not have the generated form: dots and dashes are accepted, and
  // the white space around it is dropped.
  Write(".runner_system_id", "  custom.id-1\n");
  EXPECT_EQ(*LoadOrCreateSystemID(dir_), "custom.id-1");
  // An empty file, a space inside the ID and 65 characters. Each is an error and not a reason to
  // make a new ID, which would silently change the runner's identity.
  for (const std::string& bad : std::vector<std::string>{"", "has space\n", std::string(65, 'a')}) {
    Write(".runner_system_id", bad);
    auto err = LoadOrCreateSystemID(dir_);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Message(),
              Path(".runner_system_id") + " does not contain a valid system ID");
    EXPECT_EQ(Read(Path(".runner_system_id")), bad);  // never repaired
  }
}

TEST_F(RewriteTest, SystemIDFileMustBeARegularFile) {
  const std::string file = Path(".runner_system_id");
  // `make` puts the obstacle at the file's path. It returns nothing because an ASSERT inside it
  // needs a function without a result.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  // The link to a valid file shows that the link itself is refused, whatever it points to. The
  // named pipe has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  const std::vector<Case> cases = {
      {"dangling link", [&] { ASSERT_EQ(::symlink(Path("none").c_str(), file.c_str()), 0); },
       file + " is a symbolic link"},
      {"link to a valid file",
       [&] {
         Write("elsewhere", "s_0123456789ab\n");
         ASSERT_EQ(::symlink(Path("elsewhere").c_str(), file.c_str()), 0);
       },
       file + " is a symbolic link"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       file + " is not a regular file"},
      {"folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); },
       file + " is not a regular file"},
  };
  for (const Case& c : cases) {
    // Clears the path for the next obstacle. For a link this removes the link and not the file it
    // points to.
    std::filesystem::remove(file);
    c.make();
    auto id = LoadOrCreateSystemID(dir_);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(id.error().Message(), c.error) << c.name;
    std::filesystem::remove(file);
  }
}

TEST_F(RewriteTest, SystemIDReportsAFailingRandomSource) {
  // Makes the random source fail while the object lives; it has to be declared before the call.
  rt::testing::FailingRandomSource failing;
  auto id = LoadOrCreateSystemID(dir_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "new system ID: secure random source failed");
  // A failure must leave no file at all, since an empty one would be refused as invalid on the
  // next start.
  EXPECT_TRUE(Names().empty());
}

TEST_F(RewriteTest, SystemIDRacersAgreeOnOneID) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes only to its own element and no lock is needed.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto id = LoadOrCreateSystemID(dir_);
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      ids[i] = *id;
    });
  }
  for (auto& t : threads) t.join();
  // The threads that lose the race must return the winner's ID, not the one they made themselves.
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // One name only: the losers have also removed anything they prepared.
  EXPECT_THAT(Names(), ::testing::ElementsAre(".runner_system_id"));
}

}  // namespace
}  // namespace brelmoth::config
