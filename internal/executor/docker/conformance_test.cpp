// The Docker executor against the conformance suite of the Executor interface, on the Engine of
// this machine.
#include "internal/executor/conformance/conformance.h"

#include "internal/archive/tar.h"
#include "internal/executor/docker/test_support.h"

namespace brelmoth::executor::docker {
namespace {

using testbed::TestJob;

// Builds its executor over the Engine of this machine and also reaches behind it. Plain files and
// directories go in, and files are read back, through the Engine's archive calls on the
// files-holder container, so the suite's fixtures do not rest on the transfer methods under test;
// links and the removal of the project directory go through Run instead. Make has to come first,
// since it fills the members that the file operations use, and the holder can be found only after
// the executor's Prepare has created it.
class DockerHarness : public conformance::Harness {
 public:
  std::string Shell() const override { return "sh"; }

  rt::Result<std::unique_ptr<Executor>> Make(rt::Writer& log) override {
    engine_ = testbed::LocalEngine();
    if (!engine_) return rt::Fail(rt::Error("no Docker Engine answers on this machine"));
    job_ = std::make_unique<TestJob>(engine_);
    // Set before the executor is made, which keeps a job of its own from then on.
    job_->job.Log = &log;
    auto made = job_->Make();
    // Borrowed: the caller of Make gets the ownership, so this pointer is good only as long as the
    // suite keeps the executor.
    executor_ = made.get();
    return made;
  }

  std::string TmpDir() const override { return job_->job.TmpDir; }
  bool WritesSubdirectories() const override { return false; }

  void PutFile(std::string_view name, std::string_view content) override {
    put({.Name = std::string(name), .Mode = 0644, .Size = static_cast<int64_t>(content.size())},
        content);
  }
  void PutDir(std::string_view name) override {
    put({.Name = std::string(name) + "/", .Mode = archive::kModeDir | 0755}, "");
  }
  // Through a step: the Engine refuses to unpack a link that leaves the target directory.
  void PutSymlink(std::string_view name, std::string_view target) override {
    auto made = executor_->Run(
        rt::Scope::Background(),
        job_->Step({"ln -s " + shellscript::Quote(target) + " " +
                    shellscript::Quote(job_->job.ProjectDir + "/" + std::string(name))}));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ASSERT_EQ(*made, 0);
  }
  void RemoveProjectDir() override {
    auto removed =
        executor_->Run(rt::Scope::Background(), job_->Step({"rm -rf " + job_->job.ProjectDir}));
    ASSERT_TRUE(removed.has_value()) << removed.error().Message();
    ASSERT_EQ(*removed, 0);
  }
  std::string OutsideFile() const override { return "/etc/passwd"; }

  std::optional<FileState> Inspect(std::string_view path) override {
    auto stream = engine_->CopyFromContainer(rt::Scope::Background(), holder(), path);
    if (!stream) return std::nullopt;
    archive::TarReader tar(**stream);
    auto entry = tar.Next();
    // The archive holds a link as itself, so a symbolic link gives nullopt just as a missing path
    // does.
    if (!entry || !*entry || !(*entry)->IsRegular()) return std::nullopt;
    FileState state{.Mode = (*entry)->Mode & archive::kModePerm};
    char buf[4096];
    for (;;) {
      auto n = tar.Read(buf);
      if (!n || *n == 0) break;
      state.Content.append(buf, *n);
    }
    return state;
  }

 private:
  // The files-holder container of the job, found by its labels.
  std::string holder() {
    if (!holder_.empty()) return holder_;
    engine::ListFilter filter{
        .Labels = {testbed::kRunLabel + "=" + job_->run(), LabelKey(".runner.role") + "=files"}};
    // All is needed because the holder is never started, and a plain listing leaves out containers
    // that do not run. An empty listing is not remembered, so the next call asks again.
    auto list = engine_->ListContainers(rt::Scope::Background(), {.All = true, .Filter = filter});
    if (list && !list->empty()) holder_ = list->front().Id.value;
    return holder_;
  }

  // Unpacks one entry, named relative to the project directory, into the holder.
  void put(archive::Entry entry, std::string_view content) {
    rt::Error err =
        engine_->CopyToContainer(rt::Scope::Background(), holder(), job_->job.ProjectDir, {},
                                 [&](rt::Writer& out) -> rt::Error {
                                   archive::TarWriter tar(out, archive::Owner{});
                                   if (rt::Error e = tar.WriteHeader(entry)) return e;
                                   if (rt::Error e = tar.WriteData(content)) return e;
                                   return tar.Finish();
                                 });
    ASSERT_FALSE(err) << err.Message();
  }

  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<TestJob> job_;
  Executor* executor_ = nullptr;
  std::string holder_;
};

// The constant exists for its initializer, which registers the suite before main runs.
const bool kRegistered =
    conformance::Register("DockerConformance", [] { return std::make_unique<DockerHarness>(); });

}  // namespace
}  // namespace brelmoth::executor::docker
