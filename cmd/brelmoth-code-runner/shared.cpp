/*
 * Carries a command from its flags to a coordinator client: the configuration is loaded, runners
 * are picked from it, and a client is built from a picked runner's fields. Token reading stands
 * apart and takes its input from arguments, a file, a stream or the environment. Only
 * configuration loading prints its own messages and returns an empty optional; the other steps
 * hand errors back as results for the caller to report.
 */
#include "cmd/brelmoth-code-runner/shared.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "cmd/brelmoth-code-runner/file_input.h"
#include "internal/rt/buildinfo.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::cli {
namespace {

constexpr size_t kTokenLineLimit = 4096;

// A token file given on the command line may be a pipe (`--token-file <(...)`), so it is not
// held to regular files; its size is bounded all the same.
constexpr size_t kTokenFileLimit = 65536;

// Reads until end of file rather than asking for a size up front, since a pipe has none to report.
// The limit is tested before each read, so 65536 bytes followed by end of file is accepted, 65537
// is refused, and the buffer never grows past 65536 + 8192 bytes.
rt::Result<std::string> readFile(const std::string& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return rt::Fail(rt::PathError("open", path, errno));
  std::string content;
  char buffer[8192];
  while (content.size() <= kTokenFileLimit) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
    // A signal can interrupt a blocking read on a pipe; nothing was consumed, so the read is
    // simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Fail(rt::PathError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
  return rt::Fail(rt::Errorf("{} is larger than {} bytes", path, kTokenFileLimit));
}

}  // namespace

// The base must be built first, because String registers the flag on it and `config` binds to the
// string it returns.
CommandFlags::CommandFlags(std::string command, std::ostream& err)
    : FlagSet(std::move(command), err),
      config(String("config", config::DefaultPath(), "configuration file")) {}

std::optional<config::Config> loadConfig(const std::string& path, std::ostream& messages) {
  auto loaded = config::Load(path);
  if (!loaded) {
    if (rt::Is(loaded.error(), rt::ErrNotExist)) {
      messages << fmt::format(
          "no runner is registered on this machine yet ({} does not exist).\n"
          "Register one first:  brelmoth-code-runner register --url https://<your BRELMOTH Code "
          "host>\n",
          path);
    } else {
      messages << loaded.error().Message() << '\n';
    }
    return std::nullopt;
  }
  for (const auto& warning : loaded->Warnings) messages << "warning: " << warning << '\n';
  return std::move(*loaded);
}

rt::Result<std::vector<config::Runner>> selectRunners(const config::Config& config,
                                                      std::string_view name, bool all,
                                                      bool offers_all) {
  // `all` wins over a name. Without it, a name that matches nothing is an error even when just one
  // runner is configured.
  if (!all && !name.empty()) {
    for (const auto& r : config.Runners) {
      if (r.Name == name) return std::vector<config::Runner>{r};
    }
    return rt::Fail(rt::Errorf("no runner named {}", rt::Quote(name)));
  }
  if (!all && config.Runners.size() > 1) {
    return rt::Fail(rt::Error(offers_all ? "several runners are configured: use --name or --all"
                                         : "several runners are configured: use --name"));
  }
  if (config.Runners.empty()) return rt::Fail(rt::Error("no runners are configured"));
  return config.Runners;
}

rt::Result<std::unique_ptr<api::Client>> newClient(const config::Runner& runner) {
  return api::Client::New(api::ClientOptions{.URL = runner.URL,
                                             .Token = runner.ResolvedToken,
                                             .CAFile = runner.TLSCAFile,
                                             .Version = std::string(rt::BuildVersion())});
}

rt::Result<std::string> readToken(const std::string& token, const std::string& token_file,
                                  bool token_stdin, std::istream& in) {
  // The first source given decides: a blank token file yields an empty token and does not fall
  // through to the next source.
  if (!token.empty()) return token;
  if (!token_file.empty()) {
    auto content = readFile(token_file);
    if (!content) return rt::Fail(content.error());
    return std::string(util::TrimSpace(*content));
  }
  if (token_stdin) {
    std::string line;
    // The size test comes before get(), so no byte past the limit is consumed. `c` is an int to
    // keep byte 0xFF (255) distinct from end of file.
    for (int c; line.size() < kTokenLineLimit && (c = in.get()) != std::char_traits<char>::eof();) {
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    // get() reports a failed read as end of file too, so errors are checked here, before a partial
    // line could pass as the token.
    if (auto* file = dynamic_cast<FileInput*>(&in); file != nullptr && file->ReadError() != 0) {
      return rt::Fail(rt::Wrap(rt::OsError(file->ReadError()), "read standard input"));
    }
    if (in.bad()) return rt::Fail(rt::Error("read standard input: input/output error"));
    return std::string(util::TrimSpace(line));
  }
  if (const char* env = std::getenv("VORLANK_RUNNER_TOKEN"); env != nullptr && *env != '\0') {
    return std::string(util::TrimSpace(env));
  }
  return rt::Fail(
      rt::Error("a runner authentication token is required: --token-file, --token-stdin, "
                "VORLANK_RUNNER_TOKEN or --token"));
}

}  // namespace brelmoth::cli
