// register: check a runner authentication token with the coordinator and add the runner to the
// configuration file.
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>

#include "cmd/brelmoth-code-runner/prompter.h"
#include "cmd/brelmoth-code-runner/registration.h"
#include "cmd/brelmoth-code-runner/registration_shared.h"
#include "cmd/brelmoth-code-runner/shared.h"
#include "internal/api/client.h"
#include "internal/api/identifiers.h"
#include "internal/config/rewrite.h"
#include "internal/config/system_id.h"
#include "internal/rt/buildinfo.h"
#include "internal/rt/quote.h"

namespace brelmoth::cli {
namespace {

// The example address shown in the URL prompt: the service's public server.
constexpr std::string_view kExampleURL = "https://code.brelmoth.com";

// Declares the flags of register and gives each a named reference to its value. Members are
// initialised in the order of declaration, so set has to stay first: the initialisers below call
// it. The references show the defaults until set.Parse has run. A copy of this struct would still
// refer to the values of the original, so it is passed by reference.
struct RegisterFlags {
  explicit RegisterFlags(std::ostream& err) : set("register", err) {}

  CommandFlags set;
  // The variable is read while the struct is being built and only supplies the default, so --url
  // on the command line overrides it.
  std::string& url =
      set.String("url", envOr("VORLANK_RUNNER_URL"), "BRELMOTH Code URL (server.external_url)");
  std::string& token =
      set.String("token", "",
                 "runner authentication token (visible in the process list: prefer --token-file or "
                 "--token-stdin)");
  std::string& token_file = set.String("token-file", "", "read the token from this file");
  bool& token_stdin = set.Bool("token-stdin", false, "read the token from standard input");
  std::string& store_token_file =
      set.String("store-token-file", "",
                 "store the token in this file (mode 0600) instead of the configuration");
  std::string& name = set.String("name", "", "runner name (default: host name)");
  std::string& executor = set.String("executor", "", "shell, docker or kubernetes");
  std::string& shell = set.String(
      "shell", "",
      "bash, sh, pwsh or powershell (default: bash; for the shell executor on Windows pwsh, or "
      "powershell without it)");
  std::string& docker_image =
      set.String("docker-image", "", "default job image (docker and kubernetes executors)");
  std::string& kubernetes_namespace = set.String(
      "kubernetes-namespace", "",
      "run jobs in this namespace instead of creating one per job (kubernetes executor)");
  std::string& kubernetes_kubeconfig = set.String(
      "kubernetes-kubeconfig", "",
      "kubeconfig of the cluster (kubernetes executor; empty uses the in-cluster configuration)");
  std::string& builds_dir = set.String("builds-dir", "", "builds directory");
  std::string& tls_ca_file = set.String("tls-ca-file", "", "PEM bundle of additional trusted CAs");
  int64_t& limit = set.Int("limit", 0, "maximum concurrent jobs of this runner (0: unlimited)");
  bool& non_interactive =
      set.Bool("non-interactive", false,
               "never prompt for missing values (prompts appear only on a terminal)");

  static std::string envOr(const char* name) {
    const char* value = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be made from null.
    // Unset and empty look the same to the caller.
    return value == nullptr ? "" : value;
  }
};

// Where the command stops when a step fails: its exit code and the text for the error stream.
struct Stop {
  int code;
  std::string text;
};
// Either the result of a step or the reason to stop, which cmdRegister hands to fail.
template <class T>
using Step = std::expected<T, Stop>;

// The result converts to Step<T> for every T, so steps with different result types can all return
// stop(...). Code 2 marks bad input, 1 an operation that failed.
std::unexpected<Stop> stop(int code, std::string text) {
  return std::unexpected(Stop{code, std::move(text)});
}

// Ends the command: the text and a line break on the error stream.
int fail(std::ostream& err, const Stop& why) {
  err << why.text << '\n';
  return why.code;
}

std::string hostName() {
  // The buffer is zeroed and one byte longer than the size passed on, so the name is terminated
  // even if gethostname fills all the space it was given.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// A path the user gave, made absolute against the working folder, so that the file this
// command uses and the one the configuration names (resolved against the configuration's
// folder on load) are the same.
std::string absoluteFromHere(const std::string& path) {
  // An empty path means that the flag was not given and must stay empty, not turn into a path.
  if (path.empty() || path.starts_with('/')) return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // Normalising works on the text alone, so the file need not exist yet: in /srv,
  // "certs/../ca.pem" becomes "/srv/ca.pem". If the working folder cannot be determined, the path
  // is kept as given.
  return ec ? path : absolute.lexically_normal().string();
}

// The folder of the configuration path as the user gave it.
std::string folderOf(const std::string& config_path) {
  std::string folder = std::filesystem::path(config_path).parent_path().string();
  // A bare "config.toml" has an empty parent, which stands for the working folder.
  return folder.empty() ? "." : folder;
}

std::string tokenPrefixHint() { return fmt::format("{}...", api::kRunnerTokenPrefix); }

// What the flags gave or the prompts answered, the token read.
struct Answers {
  std::string url;
  std::string token;
  std::string executor;
};

// Takes the URL, the token and the executor from the flags first and prompts only for what is
// missing. Without a prompter a missing URL or token ends the command here, while a missing
// executor is returned empty and rejected by checkAnswers.
Step<Answers> gather(const RegisterFlags& f, std::istream& in, std::ostream& err) {
  // With --token-stdin standard input carries the token, so it never answers prompts.
  std::optional<Prompter> prompter;
  if (!f.token_stdin) prompter = Prompter::New(in, err, f.non_interactive);

  Answers a{.url = f.url, .executor = f.executor};
  if (a.url.empty() && prompter) {
    auto answer = prompter->Line(fmt::format("BRELMOTH Code URL (e.g. {})", kExampleURL), "");
    if (!answer) return stop(2, answer.error().Message());
    a.url = *answer;
  }
  // Also catches an empty answer to the prompt above.
  if (a.url.empty()) return stop(2, "--url is required: the address of your BRELMOTH Code server");

  auto token = readToken(f.token, f.token_file, f.token_stdin, in);
  // Every error of readToken leads to the prompt when there is one, and the result of the prompt
  // replaces it. Without a prompter the original error, which names the possible sources, is what
  // the user sees.
  if (!token && prompter) {
    token = prompter->Secret(fmt::format("Runner authentication token ({})", tokenPrefixHint()));
  }
  if (!token) return stop(2, token.error().Message());
  a.token = *token;

  if (a.executor.empty() && prompter) {
    auto answer = prompter->Line("Executor: shell, docker or kubernetes", "shell");
    if (!answer) return stop(2, answer.error().Message());
    a.executor = *answer;
  }
  return a;
}

// The text of the first problem of the answers, or an empty one.
std::string checkAnswers(const Answers& a, const RegisterFlags& f) {
  // Checked before the system ID is loaded, anything is written or the coordinator is asked, so a
  // token of the wrong kind leaves no trace.
  if (!api::ValidRunnerToken(a.token)) {
    return fmt::format(
        "the token is not a runner authentication token ({}): create a runner in BRELMOTH Code "
        "and copy its token",
        tokenPrefixHint());
  }
  // The comparison is exact: "Docker" is rejected, and so is the empty value left when no prompt
  // was possible.
  if (a.executor != "shell" && a.executor != "docker" && a.executor != "kubernetes") {
    return "--executor must be shell, docker or kubernetes";
  }
  if (a.executor == "docker" && f.docker_image.empty()) {
    return "--docker-image is required for the docker executor";
  }
  // One of the two is enough: with a namespace given, the default image may stay empty.
  if (a.executor == "kubernetes" && f.docker_image.empty() && f.kubernetes_namespace.empty()) {
    return "--docker-image (the default job image) or --kubernetes-namespace is required for the "
           "kubernetes executor";
  }
  // The caller takes the empty text as the sign that the answers are usable.
  return "";
}

// Adds the section that belongs to the chosen executor; shell has none, so both pointers stay as
// they were. Relies on checkAnswers having run, which guarantees that the docker image is not
// empty.
void addExecutorSection(config::Runner& runner, const RegisterFlags& f) {
  if (runner.Executor == "docker") {
    runner.Docker = std::make_shared<config::Docker>();
    runner.Docker->Image = f.docker_image;
    runner.Docker->PullPolicy = {"if-not-present"};
  } else if (runner.Executor == "kubernetes") {
    runner.Kubernetes = std::make_shared<config::Kubernetes>();
    runner.Kubernetes->DefaultImage = f.docker_image;
    // An empty value stays empty, which selects the in-cluster configuration.
    runner.Kubernetes->KubeConfig = absoluteFromHere(f.kubernetes_kubeconfig);
    runner.Kubernetes->PullPolicy = {"if-not-present"};
    // Without a namespace both fields keep the defaults of the struct; the flag's help text
    // promises one namespace per job for that case.
    if (!f.kubernetes_namespace.empty()) {
      runner.Kubernetes->NamespaceStrategy = "shared";
      runner.Kubernetes->Namespace = f.kubernetes_namespace;
    }
  }
}

// The runner's section; with --store-token-file the token is written to its file here.
Step<config::Runner> newRunner(const Answers& a, const RegisterFlags& f) {
  config::Runner runner;
  // hostName returns an empty string on failure, so the name can still be empty here.
  runner.Name = f.name.empty() ? hostName() : f.name;
  runner.Shell = f.shell.empty() ? config::DefaultShell(a.executor) : f.shell;
  runner.URL = a.url;
  while (runner.URL.ends_with('/')) runner.URL.pop_back();
  runner.Executor = a.executor;
  runner.BuildsDir = f.builds_dir;
  runner.TLSCAFile = absoluteFromHere(f.tls_ca_file);
  runner.Limit = f.limit;
  if (!f.store_token_file.empty()) {
    // Written before anything is verified: the configuration load checks that it exists.
    runner.TokenFile = absoluteFromHere(f.store_token_file);
    // Only the path goes into the runner's section, and runner.Token stays empty. The file is not
    // removed if a later step fails, so a rejected token remains in it.
    if (rt::Error e = config::WriteFileAtomic(runner.TokenFile, a.token + "\n", 0600)) {
      return stop(1, fmt::format("store token: {}", e.Message()));
    }
  } else {
    runner.Token = a.token;
  }
  addExecutorSection(runner, f);
  return runner;
}

// The coordinator's word that the token belongs to a runner, asked with this host's system ID.
Step<api::VerifyResponse> verify(const config::Runner& runner, const std::string& token,
                                 const std::string& config_path) {
  // The token is a separate parameter because runner.Token is empty when --store-token-file is
  // used. A client that cannot be made points to bad input such as the URL or the CA file, hence
  // code 2.
  auto client = api::Client::New(api::ClientOptions{.URL = runner.URL,
                                                    .Token = token,
                                                    .CAFile = runner.TLSCAFile,
                                                    .Version = std::string(rt::BuildVersion())});
  if (!client) return stop(2, client.error().Message());

  // The ID belongs to the folder of the configuration, so runners registered in the same folder
  // share it.
  auto system_id = config::LoadOrCreateSystemID(folderOf(config_path));
  if (!system_id) return stop(1, fmt::format("system ID: {}", system_id.error().Message()));

  // Bounds the call, so that a coordinator that does not answer cannot hold the command forever.
  const rt::Scope scope = rt::Scope::Background().WithTimeout(kCallLimit);
  auto verified = (*client)->Verify(
      scope, api::VerifyRequest{.SystemID = *system_id,
                                .Info = infoOf(runner.Name, runner.Executor, runner.Shell)});
  if (!verified) {
    return stop(1, fmt::format("verification failed: {}", verified.error().Message()));
  }
  return *verified;
}

}  // namespace

// Runs the steps in a fixed order: parse, gather, check, build the runner, verify, append. The
// configuration is written last, so a token the coordinator refuses never gets into it. Each step
// ends the command through fail with its own exit code.
int cmdRegister(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err) {
  RegisterFlags f(err);
  if (f.set.Parse(args)) return 2;

  auto answers = gather(f, in, err);
  if (!answers) return fail(err, answers.error());
  if (std::string problem = checkAnswers(*answers, f); !problem.empty()) {
    return fail(err, Stop{2, std::move(problem)});
  }
  auto runner = newRunner(*answers, f);
  if (!runner) return fail(err, runner.error());
  // Uses the token from the answers, not from the runner, which may hold just the path of a token
  // file.
  auto verified = verify(*runner, answers->token, f.set.config);
  if (!verified) return fail(err, verified.error());
  if (rt::Error e = config::AppendRunner(f.set.config, *runner)) {
    return fail(err, Stop{1, e.Message()});
  }

  // The ID and the type come from the coordinator's reply, the name is the local one; the token is
  // not printed.
  out << fmt::format("Runner {} registered (id {}, {}) in {}\n", rt::Quote(runner->Name),
                     verified->ID, verified->RunnerType, f.set.config);
  // By now the runner is saved, so the warning informs and does not change the exit code.
  if (runner->Executor == "shell") {
    out << "warning: the shell executor runs jobs directly on this host without isolation: use "
           "it only for trusted projects\n";
  }
  return 0;
}

}  // namespace brelmoth::cli
