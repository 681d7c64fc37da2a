// Prepare: the git strategies and the steps of a fetch.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/gitsrc/command.h"
#include "internal/gitsrc/gitsrc.h"
#include "internal/rt/mkdir.h"
#include "internal/rt/quote.h"

namespace brelmoth::gitsrc {
namespace fs = std::filesystem;
namespace {

// Lock files below .git/refs that a killed git leaves behind.
const RE2& lockFilePattern() {
  // Compiled on the first call and reused after that; the language runs this initialisation once
  // even when several threads arrive together.
  static const RE2 pattern(R"(\.lock$)");
  return pattern;
}

// lstat does not follow links, so a dangling symlink counts as existing. Any failure, not just a
// missing path, reads as absence.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A path that does not exist is no error for remove_all, so "clone" and "empty" also work on a
// directory that was never made.
rt::Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return rt::PathError("unlinkat", path, ec.value());
  return {};
}

// Splits at runs of white space and knows no quoting: " -ffdx  -e it's " gives "-ffdx", "-e" and
// "it's". The casts are needed because isspace is undefined for negative char values.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// An empty result means that no clean runs, neither in the main repository nor in submodules.
// "none" and flags of white space alone both lead there.
std::vector<std::string> cleanWords(const Options& opts) {
  if (opts.CleanFlags == "none") return {};
  return fields(opts.CleanFlags);
}

// The view points into opts.Sha and must not outlive it; a shorter Sha is returned whole.
std::string_view shortSha(const Options& opts) { return std::string_view(opts.Sha).substr(0, 8); }

// Requires that no other git is working in this repository, since a live lock is deleted just like
// a stale one. Failures of unlink are ignored because a lock is usually not there.
void removeLockFiles(const std::string& git_dir) {
  for (const char* name :
       {"index.lock", "shallow.lock", "HEAD.lock", "config.lock", "packed-refs.lock"}) {
    ::unlink((fs::path(git_dir) / name).c_str());
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(git_dir) / "refs", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) &&
        RE2::PartialMatch(it->path().filename().string(), lockFilePattern())) {
      ::unlink(it->path().c_str());
    }
    // Forgets an error from is_directory so that one unreadable entry does not end the walk. An
    // error from increment comes after this and does end it, as does a missing refs directory at
    // the start.
    ec.clear();
  }
}

// A repository that git no longer recognises as one (or that fails to answer) is replaced.
bool isBroken(const rt::Scope& scope, const Options& opts) {
  rt::StringWriter out;
  if (runOut(scope, opts, opts.Dir, &out, {"rev-parse", "--is-inside-work-tree"})) return true;
  // git can answer "false" and still exit with 0, for example in a bare repository, so the text
  // counts as well as the exit code. It ends in a newline, hence the trim.
  return trimSpace(out.data()) != "true";
}

// A git without LFS is not an error: fetch then leaves out the pull and goes on.
bool lfsAvailable(const rt::Scope& scope, const Options& opts) {
  return runOut(scope, opts, opts.Dir, nullptr, {"lfs", "version"}).ok();
}

// Must run after the checkout, because git reads the submodule list from the checked-out commit.
// An unknown strategy is therefore reported only once the main repository is in place.
rt::Error submodules(const rt::Scope& scope, const Options& opts) {
  const std::string& strategy = opts.SubmoduleStrategy;
  if (strategy.empty() || strategy == "none") {
    log(opts, "Skipping Git submodules setup");
    return {};
  }
  if (strategy != "normal" && strategy != "recursive") {
    return rt::Errorf("unsupported submodule strategy {}", rt::Quote(strategy));
  }
  const bool recursive = strategy == "recursive";
  log(opts, fmt::format("Updating/initializing submodules{}...", recursive ? " recursively" : ""));
  auto withRecursive = [&](std::vector<std::string> args) {
    if (recursive) args.emplace_back("--recursive");
    return args;
  };
  // sync copies the URLs from .gitmodules into the repository's configuration. It comes before
  // update so that a reused repository follows a URL that has changed.
  if (rt::Error err = run(scope, opts, withRecursive({"submodule", "sync"}))) return err;
  if (rt::Error err =
          run(scope, opts, withRecursive({"submodule", "update", "--init", "--force"}))) {
    return err;
  }
  std::vector<std::string> words = cleanWords(opts);
  if (words.empty()) return {};
  // --recursive has to stand before the command, since foreach takes what follows as the command
  // to run.
  std::vector<std::string> args = withRecursive({"submodule", "foreach"});
  // foreach hands this single string to a shell, so each word is quoted; the main repository's
  // clean gets its words as separate arguments instead.
  args.push_back("git clean " + quoteAll(words));
  return run(scope, opts, std::move(args));
}

// Brings opts.Dir to the wanted commit from either an empty directory or an earlier checkout. A
// repository that git still recognises is kept, so its objects need not be fetched again; init and
// the configuration run in both cases.
rt::Error fetch(const rt::Scope& scope, const Options& opts) {
  if (rt::Error err = rt::MkdirAll(opts.Dir, 0755)) return err;
  if (!opts.HooksDir.empty()) {
    if (rt::Error err = rt::MkdirAll(opts.HooksDir, 0700)) return err;
  }

  const std::string git_dir = (fs::path(opts.Dir) / ".git").string();
  if (exists(git_dir)) {
    removeLockFiles(git_dir);
    bool broken = isBroken(scope, opts);
    // A check cut short by the end of the job says nothing about the repository.
    if (scope.Done()) return scope.Err();
    if (broken) {
      log(opts, "The existing Git repository is corrupted: cloning again");
      // The whole directory goes, not only .git, so no files of the old work tree are left under
      // the new repository.
      if (rt::Error err = removeAll(opts.Dir)) return err;
      if (rt::Error err = rt::MkdirAll(opts.Dir, 0755)) return err;
    } else {
      log(opts, "Reusing the existing Git repository");
    }
  }

  std::vector<std::string> init = {"init", "--quiet"};
  // 64 hex digits are the 32 bytes of a SHA-256 id; with a 40-digit SHA-1 id the option is left
  // out.
  if (opts.Sha.size() == 64) init.emplace_back("--object-format=sha256");
  // An empty template keeps git from copying its template files, such as sample hooks, into .git.
  init.emplace_back("--template=");
  init.emplace_back(".");
  if (rt::Error err = run(scope, opts, std::move(init))) return err;
  // Replaces the URL of an earlier job; running init on an existing repository does not touch it.
  // The next call drops configured fetch refspecs so that those in opts.Refspecs alone decide, and
  // its result is ignored because git fails when there is nothing to unset, as in a new
  // repository.
  if (rt::Error err = run(scope, opts, {"config", "remote.origin.url", opts.RepoURL})) return err;
  (void)runOut(scope, opts, opts.Dir, nullptr, {"config", "--unset-all", "remote.origin.fetch"});

  if (opts.Depth > 0) {
    log(opts, fmt::format("Fetching changes with git depth set to {}...", opts.Depth));
  } else {
    log(opts, "Fetching changes...");
  }
  std::vector<std::string> fetch_args = {"fetch", "--prune", "--no-recurse-submodules"};
  if (opts.RefType != "tag") fetch_args.emplace_back("--no-tags");
  if (opts.Depth > 0) {
    fetch_args.emplace_back("--depth");
    fetch_args.push_back(std::to_string(opts.Depth));
  } else if (exists((fs::path(git_dir) / "shallow").string())) {
    // git refuses --unshallow on a complete repository, so it is passed only when .git/shallow
    // shows that an earlier fetch was limited in depth.
    fetch_args.emplace_back("--unshallow");
  }
  // Keeps a refspec that begins with "-" from being read as an option. git knows this marker since
  // 2.24, the version CheckVersion requires.
  fetch_args.emplace_back("--end-of-options");
  fetch_args.emplace_back("origin");
  fetch_args.insert(fetch_args.end(), opts.Refspecs.begin(), opts.Refspecs.end());
  if (rt::Error err = run(scope, opts, std::move(fetch_args))) return err;

  log(opts,
      fmt::format("Checking out {} as detached HEAD (ref is {})...", shortSha(opts), opts.Ref));
  // --force discards changes that an earlier job made to tracked files, which would otherwise stop
  // the checkout.
  if (rt::Error err = run(scope, opts, {"checkout", "--force", "--quiet", "--detach", opts.Sha})) {
    return err;
  }

  // Cleaning after the checkout lets git judge what is untracked by the new commit's index, not
  // the old one.
  if (std::vector<std::string> words = cleanWords(opts); !words.empty()) {
    std::vector<std::string> clean = {"clean"};
    clean.insert(clean.end(), words.begin(), words.end());
    if (rt::Error err = run(scope, opts, std::move(clean))) return err;
  }

  // The probe stands last so that git is asked about LFS only when a pull is wanted.
  if (opts.LFS && !opts.LFSSkipSmudge && lfsAvailable(scope, opts)) {
    if (rt::Error err = run(scope, opts, {"lfs", "pull"})) return err;
  }
  return submodules(scope, opts);
}

}  // namespace

// Inside single quotes a shell treats no character specially, so only the quote itself needs care:
// it closes the string, adds a double-quoted ' and opens the string again. "it's" becomes
// 'it'"'"'s', and an empty word becomes ''.
std::string quoteAll(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('\'');
    for (char c : word) {
      if (c == '\'') {
        out += R"('"'"')";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

// Strategy names must match exactly, including case, and an empty one is an error. "clone" is a
// fetch into a removed directory: with no .git left, the lock removal and repository check are
// skipped.
rt::Error Prepare(const rt::Scope& scope, const Options& opts) {
  const std::string& strategy = opts.Strategy;
  if (strategy == "none") {
    log(opts, "Skipping Git repository setup (GIT_STRATEGY: none)");
    return rt::MkdirAll(opts.Dir, 0755);
  }
  if (strategy == "empty") {
    log(opts, "Skipping Git checkout and emptying the project directory (GIT_STRATEGY: empty)");
    if (rt::Error err = removeAll(opts.Dir)) return err;
    return rt::MkdirAll(opts.Dir, 0755);
  }
  if (strategy == "clone") {
    if (rt::Error err = removeAll(opts.Dir)) return err;
    return fetch(scope, opts);
  }
  if (strategy == "fetch") return fetch(scope, opts);
  return rt::Errorf("unsupported git strategy {}", rt::Quote(strategy));
}

// Only builds the path; fetch creates the directory when it is passed as Options::HooksDir.
std::string HooksDirIn(std::string_view work_dir) {
  return (fs::path(work_dir) / "git-hooks-empty").string();
}

}  // namespace brelmoth::gitsrc
