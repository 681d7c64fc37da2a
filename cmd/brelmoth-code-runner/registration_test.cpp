/*
 * Drives the registration commands through Run against a fake coordinator and a temporary folder,
 * and checks exit codes, output, the requests sent and the files left behind. Commands run inside
 * the test process, except where relative paths or a signal need the real program in a child.
 * Prompts are tested on a pseudo-terminal, with the command on a second thread. A reply given with
 * Push answers one request, after which the default answers again, so a test can stage a failure
 * followed by a success.
 */
#include "cmd/brelmoth-code-runner/registration.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/brelmoth-code-runner/cli.h"
#include "cmd/brelmoth-code-runner/file_input.h"
#include "internal/config/rewrite.h"
#include "internal/rt/fd.h"
#include "internal/rt/platform.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::cli::registration_test {
namespace {

using ::testing::ElementsAre;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RecordedRequest;
using testing::Reply;

// The tokens share prefix and length and differ only in the repeated letter, so a test that sees
// the wrong one shows at once which runner it came from.
const std::string kTokenA = "bcrt_" + std::string(43, 'a');
const std::string kTokenB = "bcrt_" + std::string(43, 'b');
const std::string kTokenNew = "bcrt_" + std::string(43, 'n');
const std::string kShellWarning =
    "warning: the shell executor runs jobs directly on this host without isolation: use it only "
    "for trusted projects\n";

// What loading a configuration with this shell runner prints first.
std::string loadWarning(const std::string& name) {
  // substr(9) cuts the leading "warning: " (8 characters and a space), because the runner's name
  // goes between that word and the rest of the text.
  return "warning: runner \"" + name + "\": " + kShellWarning.substr(9);
}

constexpr const char* kVerify = "/v1/code/runner/verify";
constexpr const char* kManagers = "/v1/code/runner/managers";
constexpr const char* kResetToken = "/v1/code/runner/reset_token";

struct Outcome {
  int code;
  std::string out, err;
};

// Takes the stream itself, so that a test can pass a FileInput on a terminal or on a descriptor
// that cannot be read.
Outcome run(std::vector<std::string> args, std::istream& in) {
  std::ostringstream out, err;
  int code = Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

// A string stream is not a FileInput, so commands started this way get no Prompter and fail on
// missing values instead of asking.
Outcome run(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  return run(std::move(args), in);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits that st_mode also holds, so the result compares directly with
// values such as 0600.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives each test its own folder and its own coordinator, so that files, requests and prepared
// replies do not carry over between tests.
class CommandTest : public ::testing::Test {
 protected:
  // The token variable is one of the sources that register accepts, so a value in the environment
  // of the test run could replace the missing-token error that a test expects.
  CommandTest() : dir_(*rt::MkdirTemp(::testing::TempDir(), "registration-test-")) {
    ::unsetenv("VORLANK_RUNNER_URL");
    ::unsetenv("VORLANK_RUNNER_TOKEN");
  }
  ~CommandTest() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary that closes at the end of the statement, so the content is in the
  // file before its path is returned. An existing file is replaced; a missing parent folder is not
  // created.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }
  // Directory order is unspecified, so the names are sorted for comparison. Hidden files are
  // included, which lets tests notice leftovers.
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A configuration entry of a shell runner at the fake coordinator.
  std::string Entry(const std::string& name, const std::string& token) const {
    // The entry ends with exactly one line break. Tests join entries and compare whole files, so a
    // change here shifts the bytes they expect.
    return "[[runners]]\n  name = \"" + name + "\"\n  url = \"" + fake_.URL() + "\"\n  token = \"" +
           token + "\"\n  executor = \"shell\"\n";
  }

  std::string dir_;
  FakeCoordinator fake_;
};

// ---------------------------------------------------------------------------------------------
// register

class RegisterTest : public CommandTest {
 protected:
  // Every register test starts with a coordinator that accepts any token; tests of a refusal push
  // a reply in front of this default.
  RegisterTest() {
    fake_.SetDefault("POST", kVerify,
                     Reply::Json(200, R"({"id":42,"runner_type":"instance_type","paused":false})"));
  }
};

TEST_F(RegisterTest, WritesANewFileThenAppends) {
  const std::string config = Path("etc/config.toml");
  // The folder etc does not exist yet, so the command must create it. The two slashes added to the
  // URL must be gone in the stored entry below.
  Outcome got = run({"register", "--config", config, "--url", fake_.URL() + "//", "--token",
                     kTokenA, "--executor", "shell", "--name", "first", "--non-interactive"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Runner \"first\" registered (id 42, instance_type) in " + config + "\n" +
                         kShellWarning);
  EXPECT_EQ(got.err, "");
  const std::string first_entry =
      "[[runners]]\n"
      "  name = \"first\"\n"
      "  url = \"" +
      fake_.URL() +
      "\"\n"
      "  token = \"" +
      kTokenA +
      "\"\n"
      "  executor = \"shell\"\n"
      "  shell = \"bash\"\n"
      "  limit = 0\n"
      "  request_concurrency = 0\n";
  EXPECT_EQ(readFile(config), std::string(config::kNewFileHeader) + "\n" + first_entry);
  // The file holds a token, so file and folder must be accessible to their owner only.
  EXPECT_EQ(modeOf(config), 0600);
  EXPECT_EQ(modeOf(Path("etc")), 0700);
  const std::string id = readFile(Path("etc/.runner_system_id"));
  EXPECT_THAT(id, MatchesRegex("s_[0-9a-f]{12}\n"));
  EXPECT_EQ(modeOf(Path("etc/.runner_system_id")), 0600);

  auto requests = fake_.RequestsTo("POST", kVerify);
  // Registering makes one coordinator call, with the new token as its credential.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + kTokenA);
  auto body = nlohmann::json::parse(requests[0].body);
  // The file ends with a line break that is not part of the ID, so the last character is cut
  // before comparing with the request.
  EXPECT_EQ(body["system_id"], id.substr(0, id.size() - 1));
  EXPECT_EQ(body["info"]["name"], "first");
  EXPECT_EQ(body["info"]["executor"], "shell");
  EXPECT_EQ(body["info"]["shell"], "bash");
  EXPECT_EQ(body["info"]["platform"], std::string(rt::kOS));
  EXPECT_EQ(body["info"]["features"]["image"], false);

  // A second runner (docker) goes after an empty line; every earlier byte stays.
  const std::string before = readFile(config) + "# my note";
  // The file now ends in the middle of a line. An entry appended directly would become part of the
  // comment.
  Write("etc/config.toml", before);
  got = run({"register", "--config", config, "--url", fake_.URL(), "--token", kTokenB, "--executor",
             "docker", "--docker-image", "alpine:3", "--name", "second", "--limit", "3",
             "--builds-dir", "/b", "--non-interactive"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Runner \"second\" registered (id 42, instance_type) in " + config + "\n");
  // The first of the two line breaks ends the unfinished note, the second makes the empty line
  // before the entry.
  EXPECT_EQ(readFile(config), before + "\n\n" +
                                  "[[runners]]\n"
                                  "  name = \"second\"\n"
                                  "  url = \"" +
                                  fake_.URL() +
                                  "\"\n"
                                  "  token = \"" +
                                  kTokenB +
                                  "\"\n"
                                  "  executor = \"docker\"\n"
                                  "  shell = \"bash\"\n"
                                  "  builds_dir = \"/b\"\n"
                                  "  limit = 3\n"
                                  "  request_concurrency = 0\n"
                                  "  [runners.docker]\n"
                                  "    image = \"alpine:3\"\n"
                                  "    privileged = false\n"
                                  "    pull_policy = [\"if-not-present\"]\n"
                                  "    network_mtu = 0\n"
                                  "    pids_limit = 0\n"
                                  "    shm_size = 0\n");
  EXPECT_EQ(readFile(Path("etc/.runner_system_id")), id);  // the same machine
  // The lock file stays behind after a rewrite, but no temporary file may.
  EXPECT_THAT(Names(Path("etc")),
              ElementsAre(".runner_system_id", "config.toml", "config.toml.lock"));
}

// Giving a namespace selects the "shared" strategy, and no default job image is then required,
// unlike in the kubernetes row of the input problems below.
TEST_F(RegisterTest, KubernetesWithASharedNamespaceNeedsNoImage) {
  const std::string config = Path("config.toml");
  Outcome got = run({"register", "--config", config, "--url", fake_.URL(), "--token", kTokenA,
                     "--executor", "kubernetes", "--kubernetes-namespace", "ci", "--name", "k"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(readFile(config), HasSubstr("  executor = \"kubernetes\"\n"
                                          "  shell = \"bash\"\n"
                                          "  limit = 0\n"
                                          "  request_concurrency = 0\n"
                                          "  [runners.kubernetes]\n"
                                          "    namespace_strategy = \"shared\"\n"
                                          "    namespace = \"ci\"\n"
                                          "    pull_policy = [\"if-not-present\"]\n"));
  auto body = nlohmann::json::parse(fake_.RequestsTo("POST", kVerify)[0].body);
  // The reported features depend on the executor: image is true here and false for the shell
  // runner above.
  EXPECT_EQ(body["info"]["features"]["image"], true);
  EXPECT_EQ(body["info"]["features"]["docker_platform"], false);
}

TEST_F(RegisterTest, TokenFromStandardInputIsOnlyItsFirstLine) {
  const std::string config = Path("config.toml");
  // The blanks around the first token must be trimmed, and the second line must not be used or
  // joined to it.
  Outcome got = run({"register", "--config", config, "--url", fake_.URL(), "--token-stdin",
                     "--executor", "shell", "--name", "s"},
                    "  " + kTokenA + "  \n" + kTokenB + "\n");
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(fake_.RequestsTo("POST", kVerify)[0].Header("Authorization"), "Bearer " + kTokenA);
  EXPECT_THAT(readFile(config), HasSubstr("  token = \"" + kTokenA + "\"\n"));
}

TEST_F(RegisterTest, TokenFromStandardInputThatCannotBeReadIsAnError) {
  // Reading a folder fails (EISDIR): that is no empty token, and no end of the input either.
  rt::UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.Valid());
  // FileInput does not close the descriptor, so `folder` is declared before it and outlives it.
  FileInput in(folder.Get());
  Outcome got = run({"register", "--config", Path("config.toml"), "--url", fake_.URL(),
                     "--token-stdin", "--executor", "shell"},
                    in);
  EXPECT_EQ(got.code, 2);
  // The stream itself only shows an end of input after the failed read; the reason in this message
  // has to come from the errno that FileInput keeps.
  EXPECT_EQ(got.err, "read standard input: is a directory\n");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RegisterTest, UserInputProblemsExitTwoBeforeAnythingIsWritten) {
  const std::string config = Path("config.toml");
  // Puts the arguments of a case after a common start that names the configuration and turns
  // prompts off.
  auto base = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"register", "--config", config, "--non-interactive"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string url = fake_.URL();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows without several values also fix the order of the checks: the URL is reported before
  // the token, and the token before the executor. /dev/zero has no end, so its row passes only if
  // reading stops at the limit.
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"--token", kTokenA}, "--url is required: the address of your BRELMOTH Code server\n"},
      {{"--url", url},
       "a runner authentication token is required: --token-file, --token-stdin, "
       "VORLANK_RUNNER_TOKEN or --token\n"},
      {{"--url", url, "--token", "glrt-abc", "--executor", "shell"},
       "the token is not a runner authentication token (bcrt_...): create a runner in BRELMOTH "
       "Code and copy its token\n"},
      {{"--url", url, "--token", kTokenA}, "--executor must be shell, docker or kubernetes\n"},
      {{"--url", url, "--token-file", "/dev/zero", "--executor", "shell"},
       "/dev/zero is larger than 65536 bytes\n"},
      {{"--url", url, "--token", kTokenA, "--executor", "ssh"},
       "--executor must be shell, docker or kubernetes\n"},
      {{"--url", url, "--token", kTokenA, "--executor", "docker"},
       "--docker-image is required for the docker executor\n"},
      {{"--url", url, "--token", kTokenA, "--executor", "kubernetes"},
       "--docker-image (the default job image) or --kubernetes-namespace is required for the "
       "kubernetes executor\n"},
      {{"--url", "ftp://example.com", "--token", kTokenA, "--executor", "shell"}, ""},
  };
  for (const auto& c : cases) {
    Outcome got = run(base(c.args));
    EXPECT_EQ(got.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    // An empty text leaves the message open and checks only the exit code and the silence on
    // `out`. The others compare the beginning, because a flag error is followed by the flag list.
    if (!c.err.empty()) {
      EXPECT_THAT(got.err, ::testing::StartsWith(c.err));
    }
  }
  EXPECT_TRUE(fake_.Requests().empty());
  // The folder must stay completely empty, so not even a lock file or a system ID file may appear
  // before the input is accepted.
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(RegisterTest, FailuresAfterTheChecksExitOne) {
  const std::string config = Path("config.toml");
  // Only the first run gets the 403; the runs after it meet the default reply that accepts the
  // token.
  fake_.Push("POST", kVerify, Reply::Json(403, R"({"message":"403 Forbidden"})"));
  Outcome got = run({"register", "--config", config, "--url", fake_.URL(), "--token", kTokenA,
                     "--executor", "shell", "--name", "r"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "verification failed: POST /v1/code/runner/verify: 403: Forbidden\n");
  // A refused token must leave no configuration behind, as a runner entry with it could not work.
  EXPECT_FALSE(std::filesystem::exists(config));

  // The runner name is taken: the configuration refuses the new entry.
  Write("config.toml", Entry("r", kTokenB));
  got = run({"register", "--config", config, "--url", fake_.URL(), "--token", kTokenA, "--executor",
             "shell", "--name", "r"});
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, ::testing::StartsWith("the configuration with the new runner is invalid: "));
  EXPECT_THAT(got.err, HasSubstr("duplicate runner name"));
  // Comparing the whole file shows that the refused entry was not partly appended.
  EXPECT_EQ(readFile(config), Entry("r", kTokenB));

  // A damaged system ID file is an error, not a missing file: replacing it silently would make
  // this machine look like another one to the coordinator.
  Write(".runner_system_id", "not valid!\n");
  got = run({"register", "--config", config, "--url", fake_.URL(), "--token", kTokenA, "--executor",
             "shell", "--name", "q"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err,
            "system ID: " + Path(".runner_system_id") + " does not contain a valid system ID\n");
}

// Runs the program itself in `cwd`, so that relative paths mean what they mean to a user.
Outcome runBinary(const std::string& cwd, const std::vector<std::string>& args) {
  // Output goes to files, not pipes, so the parent can simply wait: a child that fills a pipe
  // nobody reads would block.
  const std::string out_file = cwd + "/.stdout", err_file = cwd + "/.stderr";
  // Made before fork: after it the child may only make async-signal-safe calls.
  std::vector<char*> argv = {const_cast<char*>(BRELMOTH_BINARY)};
  // argv only points into the strings of args, which stay alive until the child has been started.
  // The cast is needed because execv takes pointers to non-const char; nothing writes through
  // them.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before chdir, because the paths begin with cwd and a relative one would mean another
    // place afterwards.
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stream buffers that the child inherited from the test
    // program; exit would run them a second time.
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    ::execv(BRELMOTH_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; -1 keeps it apart from every code the program can
  // return.
  Outcome got{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out_file), readFile(err_file)};
  // Removed so that the two files do not show up among the files the command made in cwd.
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return got;
}

TEST_F(RegisterTest, StoredTokenFileIsWrittenFirstAndNamedByItsAbsolutePath) {
  // The first run fails at verification and the second, with identical arguments, succeeds through
  // the default reply.
  fake_.Push("POST", kVerify, Reply::Json(500, "{}"));
  const std::vector<std::string> args = {"register",
                                         "--config",
                                         "conf/config.toml",
                                         "--url",
                                         fake_.URL(),
                                         "--token",
                                         kTokenA,
                                         "--executor",
                                         "shell",
                                         "--name",
                                         "r",
                                         "--store-token-file",
                                         "secrets/tok",
                                         "--non-interactive"};
  Outcome got = runBinary(dir_, args);
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, ::testing::StartsWith("verification failed: "));
  // The token stays stored; the configuration is not touched.
  EXPECT_EQ(readFile(Path("secrets/tok")), kTokenA + "\n");
  EXPECT_EQ(modeOf(Path("secrets/tok")), 0600);
  EXPECT_FALSE(std::filesystem::exists(Path("conf/config.toml")));

  // The token file now exists with the same token. The retry must accept it, or a failed
  // verification would leave the user unable to repeat the command.
  got = runBinary(dir_, args);
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "Runner \"r\" registered (id 42, instance_type) in conf/config.toml\n" + kShellWarning);
  const std::string text = readFile(Path("conf/config.toml"));
  // The argument was relative, but the stored path is absolute, so it does not depend on the
  // folder a later command runs in.
  EXPECT_THAT(text, HasSubstr("  token_file = \"" + Path("secrets/tok") + "\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(kTokenA)));
  auto loaded = config::Load(Path("conf/config.toml"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // Loading the result proves that the stored path leads back to the token, without the line break
  // that ends its file.
  EXPECT_EQ(loaded->Runners[0].ResolvedToken, kTokenA);
  EXPECT_TRUE(std::filesystem::exists(Path("conf/.runner_system_id")));
}

// A pseudo-terminal whose slave end is the command's standard input.
class Terminal {
 public:
  Terminal() {
    // The master end is then made non-blocking, so that Screen stops when nothing is left to read
    // instead of waiting for more.
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }
  // The text needs its own line break: the console hands a line to the reader only when it is
  // complete. A failed assertion here leaves this function, not the calling test.
  void Type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The mode belongs to the terminal, not to a descriptor, so a change that the command makes is
  // visible through the test's own slave end.
  bool Echoing() const {
    termios mode{};
    ::tcgetattr(slave_, &mode);
    return (mode.c_lflag & ECHO) != 0;
  }
  // Waits (generously) until the echo flag has the wanted value.
  bool WaitForEcho(bool on) const {
    // 6000 rounds of 10 ms give a limit of about 60 s; the loop ends as soon as the flag matches,
    // and the final check tells a match from a timeout.
    for (int i = 0; i < 6000 && Echoing() != on; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Echoing() == on;
  }
  // What the terminal showed so far.
  std::string Screen() const {
    std::string shown;
    char buffer[4096];
    // The master end receives what the terminal echoes. The loop ends on 0 as well as on an error,
    // which is how an empty non-blocking read reports itself.
    for (ssize_t n; (n = ::read(master_, buffer, sizeof(buffer))) > 0;) shown.append(buffer, n);
    return shown;
  }

 private:
  int master_ = -1, slave_ = -1;
};

TEST_F(RegisterTest, ConsolePromptsForWhatIsMissingWithTheTokenHidden) {
  Terminal tty;
  FileInput in(tty.slave());
  const std::string config = Path("config.toml");
  Outcome got;
  // The command blocks at each prompt, so it needs a thread of its own while the test types. `got`
  // belongs to that thread until join.
  std::thread command([&] { got = run({"register", "--config", config, "--name", "p"}, in); });
  // This may be typed before the prompt appears: the terminal keeps the line until the command
  // reads it.
  tty.Type(fake_.URL() + "/\n");
  ASSERT_TRUE(tty.WaitForEcho(false));  // the token prompt turned echo off
  // Sent only after echo went off. Typed earlier, the token would be shown by the terminal and the
  // Screen check below would fail.
  tty.Type(kTokenA + "\n");
  ASSERT_TRUE(tty.WaitForEcho(true));
  tty.Type("\n");  // the default executor
  command.join();
  ASSERT_EQ(got.code, 0) << got.err;
  // The line break after the hidden prompt is written by the command, because the Enter key of the
  // user is not echoed either.
  EXPECT_EQ(got.err,
            "BRELMOTH Code URL (e.g. https://code.brelmoth.com): "
            "Runner authentication token (bcrt_...) (input hidden): \n"
            "Executor: shell, docker or kubernetes [shell]: ");
  // The URL on the screen proves that echo is captured at all; without that, the missing token
  // would prove nothing.
  const std::string screen = tty.Screen();
  EXPECT_THAT(screen, HasSubstr(fake_.URL()));
  EXPECT_THAT(screen, ::testing::Not(HasSubstr(kTokenA)));
  EXPECT_THAT(readFile(config), HasSubstr("  url = \"" + fake_.URL() + "\"\n"));
  EXPECT_THAT(readFile(config), HasSubstr("  executor = \"shell\"\n"));
}

TEST_F(RegisterTest, ConsoleAnswersAreCheckedOnlyAfterAllPrompts) {
  Terminal tty;
  FileInput in(tty.slave());
  Outcome got;
  std::thread command([&] { got = run({"register", "--config", Path("config.toml")}, in); });
  tty.Type("https://ci.example.com\n");
  ASSERT_TRUE(tty.WaitForEcho(false));
  // Accepted at the prompt although it is no runner token; the executor prompt still follows.
  tty.Type("not-a-token\n");
  ASSERT_TRUE(tty.WaitForEcho(true));
  tty.Type("docker\n");
  command.join();
  EXPECT_EQ(got.code, 2);
  // The docker answer also lacks an image, but the token is checked first and is the only problem
  // reported.
  EXPECT_EQ(got.err,
            "BRELMOTH Code URL (e.g. https://code.brelmoth.com): "
            "Runner authentication token (bcrt_...) (input hidden): \n"
            "Executor: shell, docker or kubernetes [shell]: "
            "the token is not a runner authentication token (bcrt_...): create a runner in "
            "BRELMOTH Code and copy its token\n");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RegisterTest, NoPromptsWithTokenStdinOrNonInteractiveEvenOnAConsole) {
  for (const std::string flag : {"--token-stdin", "--non-interactive"}) {
    Terminal tty;
    FileInput in(tty.slave());
    // A waiting line keeps the test from hanging if a prompt appears by mistake; the prompt text
    // would then break the exact comparison of `err`.
    tty.Type("whatever\n");
    Outcome got = run({"register", "--config", Path("config.toml"), flag}, in);
    EXPECT_EQ(got.code, 2) << flag;
    EXPECT_EQ(got.err, "--url is required: the address of your BRELMOTH Code server\n") << flag;
  }
}

TEST_F(RegisterTest, InterruptAtTheHiddenPromptGivesTheEchoBack) {
  Terminal tty;
  // The signal must end a whole process, so the program runs in a child and not on a thread of the
  // test.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(tty.slave(), 0) < 0) ::_exit(127);
    ::dup2(null, 1), ::dup2(null, 2);
    // With the URL given as an argument, the token prompt is the first one. The command is
    // interrupted there, so the coordinator address is not used.
    const std::string config = Path("config.toml");
    ::execl(BRELMOTH_BINARY, BRELMOTH_BINARY, "register", "--config", config.c_str(), "--url",
            "http://127.0.0.1:1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // HiddenInput installs its signal handlers before it turns echo off, so once echo is off the
  // signal is sure to meet the handler.
  ASSERT_TRUE(tty.WaitForEcho(false));  // the token prompt
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must end by the signal itself, not by an exit code: the handler restores the
  // previous disposition and raises the signal again.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // The test still holds the slave end, so the terminal and its mode outlive the child and can be
  // examined here.
  EXPECT_TRUE(tty.Echoing());
}

// ---------------------------------------------------------------------------------------------
// verify

TEST_F(CommandTest, VerifyReportsEachRunner) {
  const std::string config =
      Write("config.toml", Entry("good", kTokenA) + "\n" + Entry("revoked", kTokenB));
  // The runners share one address, so the handler tells them apart by the token in the request.
  fake_.SetHandler("POST", kVerify, [](const RecordedRequest& r) {
    if (r.Header("Authorization") == "Bearer " + kTokenB) {
      return Reply::Json(403, R"({"message":"403 Forbidden"})");
    }
    return Reply::Json(200, R"({"id":7,"runner_type":"project_type","paused":true,
                               "token_expires_at":"2031-02-03T04:05:06.5+02:00"})");
  });
  Outcome got = run({"verify", "--config", config});
  EXPECT_EQ(got.code, 1);
  // The second runner is refused, yet both lines appear and the exit code is 1. The expiry loses
  // its half second but keeps its +02:00 offset.
  EXPECT_EQ(
      got.out,
      "good: valid (id 7, project_type, paused true, token expires 2031-02-03T04:05:06+02:00)\n"
      "revoked: invalid: POST /v1/code/runner/verify: 403: Forbidden\n");
  EXPECT_THAT(got.err, HasSubstr("warning: runner \"good\": the shell executor"));
  // The system ID file beside the configuration was created and sent.
  const std::string id = readFile(Path(".runner_system_id"));
  auto body = nlohmann::json::parse(fake_.RequestsTo("POST", kVerify)[0].body);
  EXPECT_EQ(body["system_id"].get<std::string>() + "\n", id);

  // This reply leaves out paused and token_expires_at, which must read as false and "never".
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":8,"runner_type":"group_type"})"));
  got = run({"verify", "--config", config, "--name", "revoked"});
  EXPECT_EQ(got.code, 0) << got.err;
  // Only the named runner is listed, and the exit code depends on it alone.
  EXPECT_EQ(got.out, "revoked: valid (id 8, group_type, paused false, token expires never)\n");

  got = run({"verify", "--config", config, "--name", "other"});
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, HasSubstr("no runner named \"other\"\n"));
}

TEST_F(CommandTest, VerifyUsesTheConfiguredSystemID) {
  const std::string config =
      Write("config.toml", "system_id = \"fixed.id\"\n" + Entry("r", kTokenA));
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1,"runner_type":"x"})"));
  ASSERT_EQ(run({"verify", "--config", config}).code, 0);
  auto body = nlohmann::json::parse(fake_.RequestsTo("POST", kVerify)[0].body);
  EXPECT_EQ(body["system_id"], "fixed.id");
  // With a configured ID there is no reason to create the file, so the folder must stay without
  // it.
  EXPECT_FALSE(std::filesystem::exists(Path(".runner_system_id")));
}

// ---------------------------------------------------------------------------------------------
// unregister

// No fixture: nothing may be contacted or read.
TEST(UnregisterTest, NeedsNameOrAllBeforeReadingTheConfiguration) {
  // The path does not exist, so exit code 2 with this message, and no loading error, shows that
  // the flags are checked first.
  Outcome got = run({"unregister", "--config", "/nonexistent/missing.toml"});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "use --name or --all\n");
}

TEST_F(CommandTest, UnregisterAllRemovesWhatTheCoordinatorLetGo) {
  const std::string head = "# runners of this host\n\n";
  // The comment after an entry counts as part of it up to the next entry, so it must disappear
  // together with the runner.
  const std::string gone = Entry("gone", kTokenA) + "# about gone\n\n";
  const std::string stays = Entry("stays", kTokenB);
  const std::string config = Write("config.toml", head + gone + stays);
  fake_.SetHandler("DELETE", kManagers, [](const RecordedRequest& r) {
    // The coordinator no longer knows the first token; the second fails on its side.
    return r.Header("Authorization") == "Bearer " + kTokenA ? Reply::Status(401)
                                                            : Reply::Status(500);
  });
  // --all takes precedence: the name given beside it matches no runner and causes no error.
  Outcome got = run({"unregister", "--config", config, "--all", "--name", "ignored"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out,
            "Runner \"gone\" unregistered from this machine. Delete the runner in BRELMOTH Code to "
            "revoke its token.\n");
  EXPECT_THAT(got.err, HasSubstr("stays: removing the runner manager failed: DELETE "
                                 "/v1/code/runner/managers: 500: Internal Server Error (the "
                                 "runner stays in the configuration)\n"));
  // The removed runner's text is cut out and the bytes before and after it stay as they were,
  // including the entry whose removal failed.
  EXPECT_EQ(readFile(config), head + stays);
  auto requests = fake_.RequestsTo("DELETE", kManagers);
  ASSERT_EQ(requests.size(), 2u);
  // 14 characters are "s_" and 12 hexadecimal digits, which leaves out the line break at the end
  // of the file.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["system_id"],
            readFile(Path(".runner_system_id")).substr(0, 14));

  fake_.SetDefault("DELETE", kManagers, Reply::Status(204));
  got = run({"unregister", "--config", config, "--name", "stays"});
  EXPECT_EQ(got.code, 0) << got.err;
  // Removing the last runner leaves a file with only its opening comment.
  EXPECT_EQ(readFile(config), head);
}

// ---------------------------------------------------------------------------------------------
// reset-token

TEST_F(CommandTest, ResetTokenStoresTheNewTokenInPlace) {
  const std::string before = "# keep me\n" + Entry("a", kTokenA) + "\n" + Entry("b", kTokenB);
  const std::string config = Write("config.toml", before);
  // The raw strings are joined around the token to form one JSON object; its null expiry stands
  // for a token that does not expire.
  fake_.SetDefault(
      "POST", kResetToken,
      Reply::Json(201, R"({"token":")" + kTokenNew +
                           R"(","token_expires_at":null,)"
                           R"("previous_token_expires_at":"2026-12-17T19:00:00-05:00"})"));
  Outcome got = run({"reset-token", "--config", config});
  EXPECT_EQ(got.code, 1);
  // Without a name the command must not choose among several runners, because a reset replaces the
  // token of the one it picks.
  EXPECT_THAT(got.err, HasSubstr("several runners are configured: use --name\n"));

  got = run({"reset-token", "--config", config, "--name", "b"});
  ASSERT_EQ(got.code, 0) << got.err;
  // The time is printed with the offset the coordinator sent, not converted to local time.
  EXPECT_EQ(got.out,
            "Token of \"b\" reset and stored; the previous token works until "
            "2026-12-17T19:00:00-05:00. Restart running runners to use it.\n");
  // The new token is a secret and belongs only in the file, so neither output may contain it.
  EXPECT_THAT(got.out + got.err, ::testing::Not(HasSubstr(kTokenNew)));
  // Only the token of the chosen runner changes; the comment, the empty line and the other entry
  // keep their bytes.
  EXPECT_EQ(readFile(config), "# keep me\n" + Entry("a", kTokenA) + "\n" + Entry("b", kTokenNew));
  // The request is authorised by the old token of the runner being reset.
  EXPECT_EQ(fake_.RequestsTo("POST", kResetToken)[0].Header("Authorization"), "Bearer " + kTokenB);
}

TEST_F(CommandTest, ResetTokenRewritesOnlyTheTokenFile) {
  Write("token", kTokenA + "\n");
  // The relative token_file is looked up beside the configuration, not in the working folder of
  // the test.
  const std::string before = "[[runners]]\n  name = \"t\"\n  url = \"" + fake_.URL() +
                             "\"\n  token_file = \"token\"\n  executor = \"shell\"\n";
  const std::string config = Write("config.toml", before);
  fake_.SetDefault(
      "POST", kResetToken,
      Reply::Json(201, R"({"token":")" + kTokenNew +
                           R"(","previous_token_expires_at":"2026-12-18T00:00:00Z"})"));
  Outcome got = run({"reset-token", "--config", config});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(readFile(Path("token")), kTokenNew + "\n");
  // Write made the file with the default mode of the process; after storing, only the owner may
  // access it.
  EXPECT_EQ(modeOf(Path("token")), 0600);
  EXPECT_EQ(readFile(config), before);
}

TEST_F(CommandTest, ResetTokenAsksForNothingItCouldNotStore) {
  // The token also stands in a comment: a new one could not replace it safely.
  const std::string before = "# was " + kTokenA + "\n" + Entry("a", kTokenA);
  const std::string config = Write("config.toml", before);
  Outcome got = run({"reset-token", "--config", config});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(
      got.err,
      loadWarning("a") +
          "the token was not reset: a new one could not be stored: cannot store the new token: "
          "the previous token does not appear exactly once in the configuration file\n");
  // The check that the token can be stored comes before the request. In the other order the
  // coordinator would have replaced a token that the configuration still uses.
  EXPECT_TRUE(fake_.RequestsTo("POST", kResetToken).empty());
  EXPECT_EQ(readFile(config), before);
}

TEST_F(CommandTest, ResetTokenFailuresOfTheCoordinator) {
  const std::string config = Write("config.toml", Entry("a", kTokenA));
  fake_.Push("POST", kResetToken, Reply::Status(503));
  Outcome got = run({"reset-token", "--config", config});
  EXPECT_EQ(got.code, 1);
  // After a failed call the state of the token is uncertain, so the message sends the user to
  // verify before another reset.
  EXPECT_EQ(got.err,
            loadWarning("a") +
                "reset failed: POST /v1/code/runner/reset_token: 503: Service Unavailable (run "
                "verify: when the previous token still works, it is safe to reset again)\n");

  // A reply whose token is not a runner token cannot be stored.
  fake_.Push("POST", kResetToken,
             Reply::Json(201, R"({"token":"bcrt_short",)"
                              R"("previous_token_expires_at":"2026-12-18T00:00:00Z"})"));
  got = run({"reset-token", "--config", config});
  EXPECT_EQ(got.code, 1);
  // Here the reset did happen on the coordinator, so the message differs from the one above and
  // names the time until which the old token still works.
  EXPECT_EQ(got.err,
            loadWarning("a") +
                "the token was reset but could not be stored: the new token is not a runner "
                "authentication token\n"
                "reset it again from BRELMOTH Code before the previous token expires at "
                "2026-12-18T00:00:00Z\n");
  // Neither failure may touch the file: the previous token stays in use.
  EXPECT_EQ(readFile(config), Entry("a", kTokenA));
}

}  // namespace
}  // namespace brelmoth::cli::registration_test
