// Prepare against real git, fetching over HTTP from git http-backend behind a loopback server
// that demands Basic credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "internal/gitsrc/gitsrc.h"
#include "internal/gitsrc/test_helpers.h"
#include "internal/rt/crypto.h"
#include "internal/testing/git_server.h"

namespace brelmoth::gitsrc {
namespace {

using namespace testhelp;
using testing::Git;
using testing::GitServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUser[] = "ci-token";
constexpr char kPassword[] = "s3cret-job-token";

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

class RealGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    srv_ = root_ + "/srv";
    work_ = root_ + "/work";
    for (const std::string& d : {srv_, srv_ + "/group", srv_ + "/libs", work_}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    }
    Git(work_, {"init", "-q", "-b", "main"});
    commit("README", "hello\n");
    Git(root_, {"clone", "-q", "--bare", work_, bare()});
    server_ = std::make_unique<GitServer>(srv_, kUser, kPassword);

    opts_.Dir = root_ + "/builds/project";
    opts_.RepoURL = server_->URL("group/project.git");
    opts_.Sha = head();
    opts_.Ref = "main";
    opts_.RefType = "branch";
    opts_.Refspecs = {"+refs/heads/*:refs/remotes/origin/*"};
    opts_.Strategy = "fetch";
    opts_.CredentialURL = server_->URL("");
    opts_.CredentialUsername = kUser;
    opts_.CredentialPassword = kPassword;
    opts_.HooksDir = root_ + "/git-hooks-empty";
    opts_.Log = &log_;
  }

  std::string bare() const { return srv_ + "/group/project.git"; }
  std::string head() { return trimmed(Git(work_, {"rev-parse", "HEAD"})); }

  void commit(const std::string& file, const std::string& content) {
    writeFile(work_ + "/" + file, content);
    Git(work_, {"add", "-A"});
    Git(work_, {"commit", "-q", "-m", "change " + file});
  }
  // Publishes the work repository's main branch and tags, and points the options at its head.
  void push() {
    Git(work_, {"push", "-q", "--force", "--tags", bare(), "HEAD:refs/heads/main"});
    opts_.Sha = head();
  }

  rt::Error prepare() {
    log_ = {};
    return Prepare(rt::Scope(), opts_);
  }

  std::string project(const std::string& name) const { return opts_.Dir + "/" + name; }

  TempDir tmp_;
  std::string root_, srv_, work_;
  std::unique_ptr<GitServer> server_;
  rt::StringWriter log_;
  Options opts_;
};

TEST_F(RealGitTest, CloneWithCredentialHeader) {
  opts_.Strategy = "clone";
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_EQ(readFile(project("README")), "hello\n");
  EXPECT_EQ(trimmed(Git(opts_.Dir, {"rev-parse", "HEAD"})), opts_.Sha);

  // Our lines, in order, with git's own fetch output between them.
  std::vector<std::string> ours;
  for (const std::string& line : lines(log_.data())) {
    if (!line.starts_with("From ") && !line.starts_with(" * ")) ours.push_back(line);
  }
  EXPECT_THAT(ours, ::testing::ElementsAre("Fetching changes...",
                                           "Checking out " + opts_.Sha.substr(0, 8) +
                                               " as detached HEAD (ref is main)...",
                                           "Skipping Git submodules setup"))
      << log_.data();

  std::vector<GitServer::Request> requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  for (const GitServer::Request& r : requests) {
    EXPECT_EQ(r.authorization, AuthHeader(kUser, kPassword)) << r.method << " " << r.path;
  }
  EXPECT_THAT(log_.data(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(log_.data(), Not(HasSubstr(rt::Base64Encode(std::string(kUser) + ":" + kPassword))));
  struct stat st;
  ASSERT_EQ(::stat(opts_.HooksDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RealGitTest, WrongOrMissingCredentialFailsWithoutPrompting) {
  for (const char* password : {"", "wrong"}) {
    opts_.CredentialPassword = password;
    rt::Error err = prepare();
    ASSERT_NE(rt::As<CommandError>(err), nullptr) << password << ": " << err.Message();
    EXPECT_EQ(rt::As<CommandError>(err)->Command, "git fetch");
    EXPECT_EQ(rt::As<CommandError>(err)->ExitCode, 128);
    EXPECT_EQ(err.Message(), "git fetch failed with exit code 128");
    EXPECT_FALSE(pathExists(project("README")));
  }
  EXPECT_THAT(log_.data(), Not(HasSubstr("wrong")));
}

TEST_F(RealGitTest, FetchReusesTheRepositoryCleansAndRunsNoHooks) {
  ASSERT_TRUE(prepare().ok()) << log_.data();
  writeFile(project("README"), "edited\n");
  writeFile(project("untracked.txt"), "x");
  ASSERT_EQ(::mkdir(project("build-output").c_str(), 0755), 0);
  std::string marker = root_ + "/hook-ran";
  writeScript(project(".git/hooks"), "post-checkout", "touch " + marker + "\n");
  commit("NEWS", "second\n");
  push();
  opts_.CleanFlags = "-ffdx";

  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_TRUE(log_.data().starts_with("Reusing the existing Git repository\nFetching changes...\n"))
      << log_.data();
  EXPECT_EQ(readFile(project("README")), "hello\n");
  EXPECT_EQ(readFile(project("NEWS")), "second\n");
  EXPECT_FALSE(pathExists(project("untracked.txt")));
  EXPECT_FALSE(pathExists(project("build-output")));
  EXPECT_FALSE(pathExists(marker));
}

TEST_F(RealGitTest, StaleLockFilesAreRemovedBeforeReuse) {
  ASSERT_TRUE(prepare().ok()) << log_.data();
  writeFile(project(".git/index.lock"), "");
  writeFile(project(".git/refs/remotes/origin/main.lock"), "");
  commit("NEWS", "second\n");
  push();
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_EQ(readFile(project("NEWS")), "second\n");
}

TEST_F(RealGitTest, CorruptedRepositoryIsClonedAgain) {
  ASSERT_TRUE(prepare().ok()) << log_.data();
  writeFile(project(".git/HEAD"), "garbage\n");
  writeFile(project("leftover"), "x");
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_TRUE(log_.data().starts_with(
      "The existing Git repository is corrupted: cloning again\nFetching changes...\n"))
      << log_.data();
  EXPECT_FALSE(pathExists(project("leftover")));
  EXPECT_EQ(readFile(project("README")), "hello\n");
}

TEST_F(RealGitTest, ShallowFetchThenFullHistory) {
  commit("NEWS", "second\n");
  push();
  opts_.Depth = 1;
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_THAT(log_.data(), HasSubstr("Fetching changes with git depth set to 1...\n"));
  EXPECT_TRUE(pathExists(project(".git/shallow")));
  EXPECT_EQ(trimmed(Git(opts_.Dir, {"rev-list", "--count", "HEAD"})), "1");

  opts_.Depth = 0;
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_FALSE(pathExists(project(".git/shallow")));
  EXPECT_EQ(trimmed(Git(opts_.Dir, {"rev-list", "--count", "HEAD"})), "2");
}

TEST_F(RealGitTest, TagsOnlyForTagRefs) {
  Git(work_, {"tag", "v1.0"});
  push();
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_EQ(Git(opts_.Dir, {"tag", "-l"}), "");

  opts_.RefType = "tag";
  opts_.Ref = "v1.0";
  opts_.Refspecs = {"+refs/tags/v1.0:refs/tags/v1.0"};
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_EQ(Git(opts_.Dir, {"tag", "-l"}), "v1.0\n");
  EXPECT_THAT(log_.data(), HasSubstr("as detached HEAD (ref is v1.0)...\n"));
}

TEST_F(RealGitTest, CommitOutsideTheRefspecsFailsTheCheckout) {
  opts_.Sha = std::string(40, 'a');
  rt::Error err = prepare();
  ASSERT_NE(rt::As<CommandError>(err), nullptr) << err.Message();
  EXPECT_EQ(rt::As<CommandError>(err)->Command, "git checkout");
  EXPECT_GT(rt::As<CommandError>(err)->ExitCode, 0);
}

// Local paths are refused as a transport altogether (the same setting stops local-path
// submodules on git versions that would otherwise allow them).
TEST_F(RealGitTest, LocalPathRepositoryIsRefused) {
  opts_.RepoURL = bare();
  rt::Error err = prepare();
  ASSERT_NE(rt::As<CommandError>(err), nullptr) << err.Message();
  EXPECT_EQ(rt::As<CommandError>(err)->Command, "git fetch");
  EXPECT_THAT(log_.data(), HasSubstr("transport 'file' not allowed"));
}

class SubmoduleTest : public RealGitTest {
 protected:
  // A public library repository and a superproject commit that uses it at "lib" from `url`.
  void addSubmodule(const std::string& url) {
    std::string lib_work = root_ + "/lib-work";
    ASSERT_EQ(::mkdir(lib_work.c_str(), 0755), 0);
    Git(lib_work, {"init", "-q", "-b", "main"});
    writeFile(lib_work + "/lib.txt", "library\n");
    Git(lib_work, {"add", "-A"});
    Git(lib_work, {"commit", "-q", "-m", "lib"});
    Git(root_, {"clone", "-q", "--bare", lib_work, srv_ + "/libs/lib.git"});
    std::string lib_sha = trimmed(Git(lib_work, {"rev-parse", "HEAD"}));
    writeFile(work_ + "/.gitmodules", "[submodule \"lib\"]\n\tpath = lib\n\turl = " + url + "\n");
    Git(work_, {"add", ".gitmodules"});
    Git(work_, {"update-index", "--add", "--cacheinfo", "160000," + lib_sha + ",lib"});
    Git(work_, {"commit", "-q", "-m", "add lib"});
    push();
  }
};

TEST_F(SubmoduleTest, SubmodulesOverHTTPAreCheckedOutAndCleaned) {
  // The library needs the job's credential as much as the project does.
  addSubmodule(server_->URL("libs/lib.git"));
  opts_.SubmoduleStrategy = "normal";
  opts_.CleanFlags = "-ffdx";
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_EQ(readFile(project("lib/lib.txt")), "library\n");
  EXPECT_THAT(log_.data(), HasSubstr("Updating/initializing submodules...\n"));

  writeFile(project("lib/junk"), "x");
  opts_.SubmoduleStrategy = "recursive";
  ASSERT_TRUE(prepare().ok()) << log_.data();
  EXPECT_THAT(log_.data(), HasSubstr("Updating/initializing submodules recursively...\n"));
  EXPECT_FALSE(pathExists(project("lib/junk")));

  // The job's credential goes wherever its URL covers: the submodule's server too.
  bool saw_lib = false;
  for (const GitServer::Request& r : server_->Requests()) {
    saw_lib = saw_lib || r.path.starts_with("/libs/");
    EXPECT_EQ(r.authorization, AuthHeader(kUser, kPassword)) << r.path;
  }
  EXPECT_TRUE(saw_lib);
}

TEST_F(SubmoduleTest, ACredentialForAnotherPathIsNotSent) {
  server_->AllowAnonymous("group/");
  server_->AllowAnonymous("libs/");
  addSubmodule(server_->URL("libs/lib.git"));
  opts_.CredentialURL = server_->URL("other/");
  opts_.SubmoduleStrategy = "normal";
  ASSERT_TRUE(prepare().ok()) << log_.data();
  ASSERT_FALSE(server_->Requests().empty());
  for (const GitServer::Request& r : server_->Requests()) {
    EXPECT_EQ(r.authorization, "") << r.path;
  }
}

TEST_F(SubmoduleTest, LocalPathSubmoduleIsRefused) {
  addSubmodule(srv_ + "/libs/lib.git");
  opts_.SubmoduleStrategy = "normal";
  rt::Error err = prepare();
  ASSERT_NE(rt::As<CommandError>(err), nullptr) << err.Message();
  EXPECT_EQ(rt::As<CommandError>(err)->Command, "git submodule update");
  EXPECT_FALSE(pathExists(project("lib/lib.txt")));
  EXPECT_THAT(log_.data(), HasSubstr("transport 'file' not allowed"));
}

TEST_F(SubmoduleTest, ListTrackedSeesFilesAndSubmodules) {
  server_->AllowAnonymous("libs/");
  addSubmodule(server_->URL("libs/lib.git"));
  Git(work_, {"mv", "README", "docs with space.md"});
  Git(work_, {"commit", "-q", "-m", "rename"});
  push();
  opts_.SubmoduleStrategy = "normal";
  ASSERT_TRUE(prepare().ok()) << log_.data();
  writeFile(project("untracked"), "");

  archive::TrackedSet set = ListTracked(rt::Scope(), "", opts_.Dir);
  EXPECT_TRUE(set.Available);
  for (const char* name : {"docs with space.md", ".gitmodules", "lib", "lib/lib.txt"}) {
    EXPECT_TRUE(set.IsTracked(name)) << name;
  }
  for (const char* name : {"untracked", "README", "li", "library/x"}) {
    EXPECT_FALSE(set.IsTracked(name)) << name;
  }
}

}  // namespace
}  // namespace brelmoth::gitsrc
