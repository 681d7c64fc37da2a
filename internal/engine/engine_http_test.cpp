// Every Engine operation against the real Engine of the test bed.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/engine/engine.h"
#include "internal/engine/mux.h"
#include "internal/testing/engine_testbed.h"

namespace brelmoth::engine {
namespace {

using namespace std::chrono_literals;
using testing::kJobImage;

// A tar archive of regular files (name -> content), written through libarchive into `out`.
rt::Error writeTar(rt::Writer& out, const std::map<std::string, std::string>& files) {
  // Nothing here checks libarchive's return codes. A failed write is remembered in failure by the
  // callback and returned at the end, so the caller gets the Writer's own error instead of a
  // libarchive one.
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 switches off the padding of the final block, so the output ends right
  // after the tar's own end marker.
  archive_write_set_bytes_in_last_block(a, 1);
  rt::Error failure;
  // The callbacks are captureless lambdas turned into C function pointers, so the writer and the
  // error slot have to travel through the void pointer.
  struct Sink {
    rt::Writer* out;
    rt::Error* failure;
  } sink{&out, &failure};
  archive_write_open(
      a, &sink, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        auto* s = static_cast<Sink*>(data);
        *s->failure = s->out->Write(std::string_view(static_cast<const char*>(buf), n));
        // libarchive takes -1 as a failed write. An rt::Error is true when it holds a failure,
        // which is why the test reads this way round.
        return *s->failure ? -1 : static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header stores the size ahead of the data, so it must be set before
    // archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes buffered data and the end marker through the callback, so it must run while
  // sink is alive and before failure is returned.
  archive_write_close(a);
  archive_write_free(a);
  return failure;
}

// The regular files of a tar stream (name -> content).
std::map<std::string, std::string> readTar(rt::Reader& in) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  // libarchive keeps reading from buf after the callback has returned, so the buffer must outlive
  // each call. It belongs to the Source on the heap, which lasts until the archive is freed.
  struct Source {
    rt::Reader* in;
    char buf[64 * 1024];
  };
  auto source = std::make_unique<Source>();
  source->in = &in;
  archive_read_open(
      a, source.get(), nullptr,
      [](struct archive*, void* data, const void** buf) -> la_ssize_t {
        auto* s = static_cast<Source*>(data);
        auto got = s->in->Read(s->buf, sizeof s->buf);
        *buf = s->buf;
        // Zero bytes read means end of input to libarchive, and -1 means failure.
        return got ? static_cast<la_ssize_t>(*got) : -1;
      },
      nullptr);
  std::map<std::string, std::string> files;
  struct archive_entry* e = nullptr;
  // The loop ends at the end of the archive and also on an error, so a broken stream shows up as
  // missing or differing entries when the caller compares the map.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // Directory entries are skipped, so the caller can compare the map's size with the number of
    // files alone.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, content.data(), content.size());
    files[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return files;
}

// The fixture adds nothing of its own: Engine(), Scope() and the container helpers come from the
// base class. In the tests below a bare rt::Error is true on failure while an rt::Result is true
// on success, so ASSERT_FALSE on one and ASSERT_TRUE on the other both demand success.
class EngineHttpTest : public testing::EngineTest {};

TEST_F(EngineHttpTest, PingNegotiatesTheLowerVersion) {
  auto ping = Engine().Ping(Scope());
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_FALSE(ping->APIVersion.empty());
  EXPECT_EQ(ping->OSType, "linux");
  // The expected version is derived from the ping's reply, so the test holds for older and newer
  // Engines alike. Versions are compared as text, which puts "1.41" before "1.44" because both
  // have the same number of digits.
  std::string want = ping->APIVersion < std::string(kClientAPIVersion)
                         ? ping->APIVersion
                         : std::string(kClientAPIVersion);
  EXPECT_EQ(Engine().APIVersion(), want);
}

TEST_F(EngineHttpTest, AttachedStepRunsToItsExitCode) {
  ContainerConfig config;
  config.OpenStdin = true;
  // With StdinOnce the container's input ends when the one attached client closes its side; cat
  // would otherwise wait for more.
  config.StdinOnce = true;
  config.AttachStdin = true;
  config.AttachStdout = true;
  config.AttachStderr = true;
  // The same variable is given twice, and the "hello" expected in the output shows that the later
  // entry wins.
  config.Env = std::vector<std::string>{"GREETING=hi", "GREETING=hello"};
  std::string id =
      CreateJobContainer({"sh", "-c", "echo \"$GREETING\"; cat; echo err >&2; exit 3"}, config);
  ASSERT_FALSE(id.empty());

  // Attaching comes before the start, so that the first echo cannot be missed.
  auto stream =
      Engine().AttachContainer(Scope(), id, {.Stdin = true, .Stdout = true, .Stderr = true});
  ASSERT_TRUE(stream) << stream.error().Message();
  rt::StringWriter out, err;
  rt::Error copied;
  // The output is drained in its own thread because cat sends the script back while it is still
  // being written. With nobody reading, both directions could fill their buffers and the Write
  // below would block.
  std::thread copier([&] { copied = Demux(**stream, out, err); });
  ASSERT_FALSE(Engine().StartContainer(Scope(), id));
  std::string script(200'000, 'x');
  script += "\n";
  ASSERT_FALSE((*stream)->Write(script));
  ASSERT_FALSE((*stream)->CloseWrite());  // cat sees the end of its input

  auto code = Engine().WaitContainer(Scope(), id);
  // After the join, copied, out and err are no longer touched by the copier and can be read
  // without a lock.
  copier.join();
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 3);
  EXPECT_FALSE(copied) << copied.Message();
  // A plain comparison is used so that a mismatch prints only the size, not the whole text. The
  // full output is 6 + 200,001 = 200,007 bytes.
  EXPECT_TRUE(out.data() == "hello\n" + script) << out.data().size();
  EXPECT_EQ(err.data(), "err\n");

  auto inspect = Engine().InspectContainer(Scope(), id);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_EQ(inspect->State.value.ExitCode.value, 3);
  EXPECT_FALSE(inspect->State.value.Running.value);
  EXPECT_EQ(inspect->Config.value.Labels.value, EngineTest::TestLabels());

  ASSERT_FALSE(Engine().RemoveContainer(Scope(), id, {.Force = true, .RemoveVolumes = true}));
  // A repeated removal must be recognisable as "not found", so that a caller can tell it from a
  // real failure.
  rt::Error gone = Engine().RemoveContainer(Scope(), id, {.Force = true});
  EXPECT_TRUE(IsNotFound(gone)) << gone.Message();
  auto missing = Engine().InspectContainer(Scope(), id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(rt::As<EngineError>(missing.error())->Status, 404);
}

TEST_F(EngineHttpTest, FollowedLogsEndWithTheContainer) {
  // The stderr line comes first and line2 follows a pause, so line2 is certain to be the newest
  // log line when the tail is read below.
  std::string id =
      CreateJobContainer({"sh", "-c", "echo err >&2; echo line1; sleep 0.3; echo line2"});
  ASSERT_FALSE(Engine().StartContainer(Scope(), id));
  auto logs = Engine().ContainerLogs(Scope(), id, {.Follow = true});
  ASSERT_TRUE(logs) << logs.error().Message();
  rt::StringWriter out, err;
  // With Follow set, Demux returns only once the log stream ends, which happens when the container
  // exits; no separate wait is needed.
  ASSERT_FALSE(Demux(**logs, out, err));
  EXPECT_EQ(out.data(), "line1\nline2\n");
  EXPECT_EQ(err.data(), "err\n");

  auto tail = Engine().ContainerLogs(Scope(), id, {.Tail = "1"});
  ASSERT_TRUE(tail) << tail.error().Message();
  rt::StringWriter tail_out, tail_err;
  ASSERT_FALSE(Demux(**tail, tail_out, tail_err));
  // The tail counts lines over both streams together. Joining the two outputs shows that one line
  // came back in total, not one per stream.
  EXPECT_EQ(tail_out.data() + tail_err.data(), "line2\n");
}

TEST_F(EngineHttpTest, StopKillAndWaitAgain) {
  // As PID 1, sleep ignores SIGTERM: the stop ends in the Engine's kill after the timeout.
  std::string stubborn = CreateJobContainer({"sleep", "1000"});
  std::string killed = CreateJobContainer({"sleep", "1000"});
  for (const std::string& id : {stubborn, killed})
    ASSERT_FALSE(Engine().StartContainer(Scope(), id));

  ASSERT_FALSE(Engine().StopContainer(Scope(), stubborn, {.Signal = "SIGTERM", .Timeout = 1}));
  auto stopped = Engine().InspectContainer(Scope(), stubborn);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->State.value.Running.value);
  // Stopping a container that is not running counts as success, unlike killing one, which is
  // checked further down.
  EXPECT_FALSE(Engine().StopContainer(Scope(), stubborn, {.Timeout = 1}));  // already stopped

  ASSERT_FALSE(Engine().KillContainer(Scope(), killed, "SIGKILL"));
  // The container may have exited before this call begins, and the wait must still deliver its
  // exit code.
  auto code = Engine().WaitContainer(Scope(), killed);
  ASSERT_TRUE(code) << code.error().Message();
  // A process ended by a signal is reported as 128 plus the signal number: 128 + 9 for SIGKILL.
  EXPECT_EQ(*code, 137);
  EXPECT_TRUE(Engine().KillContainer(Scope(), killed, ""));  // not running any more

  // The Engine API accepts a signal for stop from 1.42 on. The container is already stopped, so a
  // request that did go out could succeed; the error has to come from the client itself.
  if (Engine().APIVersion() < "1.42") {
    rt::Error refused = Engine().StopContainer(Scope(), killed, {.Signal = "SIGUSR1"});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(rt::As<EngineError>(refused));  // refused before sending
  }
}

TEST_F(EngineHttpTest, TwoRemovalsOfOneContainerAtOnceBothSucceed) {
  // While one removal kills a running container, the Engine answers the other that a removal is
  // already in progress.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(CreateJobContainer({"sleep", "1000"}));
    ASSERT_FALSE(Engine().StartContainer(Scope(), ids.back()));
  }
  // Four containers get two removals each, so there are eight slots. They exist before the threads
  // start, and each thread writes only its own slot, so no lock is needed.
  std::vector<rt::Error> removed(2 * ids.size());
  {
    // The inner block matters: the jthreads join when removers is destroyed, so the results are
    // complete before the loop below reads them.
    std::vector<std::jthread> removers;
    for (size_t i = 0; i < removed.size(); ++i) {
      // Neighbouring threads share a container: i = 4 and i = 5 both remove ids[2].
      removers.emplace_back(
          [&, i] { removed[i] = Engine().RemoveContainer(Scope(), ids[i / 2], {.Force = true}); });
    }
  }
  for (const rt::Error& err : removed) {
    // The slower removal may find the container already gone, but the conflict over a removal in
    // progress must not reach the caller.
    EXPECT_TRUE(!err || IsNotFound(err)) << err.Message();
  }
  for (const std::string& id : ids) {
    // Once both calls have returned, the container must really be gone, not merely on its way out.
    auto gone = Engine().InspectContainer(Scope(), id);
    EXPECT_TRUE(!gone && IsNotFound(gone.error())) << id;
  }
}

TEST_F(EngineHttpTest, ScopeEndsBlockedCallsAndStreams) {
  ContainerConfig config;
  config.OpenStdin = true;
  config.AttachStdin = true;
  config.AttachStdout = true;
  std::string id = CreateJobContainer({"sleep", "1000"}, config);
  ASSERT_FALSE(Engine().StartContainer(Scope(), id));

  // Only this child scope is cancelled, not the fixture's own Scope().
  rt::Scope scope = Scope().Child();
  auto attached = Engine().AttachContainer(scope, id, {.Stdin = true, .Stdout = true});
  auto logs = Engine().ContainerLogs(scope, id, {.Follow = true});
  ASSERT_TRUE(attached && logs);
  rt::Result<int64_t> waited = 0;
  rt::Result<size_t> attach_read = 0, logs_read = 0;
  std::thread waiter([&] { waited = Engine().WaitContainer(scope, id); });
  // sleep prints nothing, so the attach read has no data to return and waits for the cancel. The
  // log read starts only after that, so it covers a read begun on a scope that is already
  // cancelled.
  std::thread reader([&] {
    char buf[64];
    attach_read = (*attached)->Read(buf, sizeof buf);
    logs_read = (*logs)->Read(buf, sizeof buf);
  });
  // The threads may or may not have reached their calls by now; either order must give the same
  // error.
  scope.Cancel();
  waiter.join();
  reader.join();
  // Cancellation must be told apart from an ordinary end of stream or a connection failure, so
  // each of the three errors has to match ErrCanceled.
  for (const rt::Error& e : {waited.error(), attach_read.error(), logs_read.error()}) {
    EXPECT_TRUE(rt::Is(e, rt::ErrCanceled)) << e.Message();
  }
}

TEST_F(EngineHttpTest, ArchivesStreamBothWays) {
  // The container is never started; copying in and out works on one that is merely created.
  std::string id = CreateJobContainer({"true"});
  // The entries cover a file in a directory that has no entry of its own, a file of 3 MiB that
  // cannot pass in one 64 KiB read, and an empty file.
  std::map<std::string, std::string> files = {
      {"dir/a.txt", "alpha"}, {"dir/big.bin", std::string(3 << 20, 'b')}, {"z", ""}};
  ASSERT_FALSE(Engine().CopyToContainer(Scope(), id, "/tmp", {.NoOverwriteDirNonDir = true},
                                        [&](rt::Writer& out) { return writeTar(out, files); }));
  auto tar = Engine().CopyFromContainer(Scope(), id, "/tmp/dir");
  ASSERT_TRUE(tar) << tar.error().Message();
  auto back = readTar(**tar);
  // The download covers /tmp/dir only, so z, which lies beside it, is not among the results. Names
  // in the archive start at the last element of the requested path, hence "dir/a.txt".
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back["dir/a.txt"], "alpha");
  EXPECT_EQ(back["dir/big.bin"], files["dir/big.bin"]);

  auto missing = Engine().CopyFromContainer(Scope(), id, "/no/such/path");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();

  // The producer's failure, the Engine's refusal, and the Engine's failure winning over both.
  rt::Error walk_failed("walk failed");
  // The producer fails after part of the body has been written, and its own error must come back,
  // still matchable with rt::Is.
  rt::Error e = Engine().CopyToContainer(Scope(), id, "/tmp", {}, [&](rt::Writer& out) {
    (void)out.Write(std::string(10'000, '\0'));
    return walk_failed;
  });
  EXPECT_TRUE(rt::Is(e, walk_failed)) << e.Message();
  e = Engine().CopyToContainer(Scope(), id, "/no/such/dir", {},
                               [&](rt::Writer& out) { return writeTar(out, files); });
  EXPECT_TRUE(IsNotFound(e)) << e.Message();
  // This producer stops only when a Write fails. The call can therefore return only if the client
  // breaks off the body once the Engine has refused, and it must then report the Engine's "not
  // found" in place of the producer's write error.
  e = Engine().CopyToContainer(Scope(), "no-such-container", "/tmp", {}, [&](rt::Writer& out) {
    rt::Error w;
    while (!(w = out.Write(std::string(1 << 20, 'x')))) {
    }
    return w;
  });
  EXPECT_TRUE(IsNotFound(e)) << e.Message();
}

TEST_F(EngineHttpTest, NetworksAndVolumesByLabel) {
  NetworkCreate network;
  network.Name = "brelmoth-test-" + testing::TestRunID() + "-net";
  network.Driver = "bridge";
  network.Options = OrderedMap<std::string>{{"com.docker.network.driver.mtu", "1400"}};
  network.Labels = EngineTest::TestLabels();
  auto net = Engine().CreateNetwork(Scope(), network);
  ASSERT_TRUE(net) << net.error().Message();
  auto networks = Engine().ListNetworks(Scope(), EngineTest::TestFilter());
  ASSERT_TRUE(networks) << networks.error().Message();
  // Exactly one match requires that nothing else on this Engine carries the test's labels.
  ASSERT_EQ(networks->size(), 1u);
  EXPECT_EQ(networks->at(0).Id.value, *net);
  EXPECT_EQ(networks->at(0).Name.value, network.Name.value);
  ASSERT_FALSE(Engine().RemoveNetwork(Scope(), *net));
  EXPECT_TRUE(IsNotFound(Engine().RemoveNetwork(Scope(), *net)));

  VolumeCreate volume;
  volume.Name = "brelmoth-test-" + testing::TestRunID() + "-builds";
  volume.Labels = EngineTest::TestLabels();
  auto vol = Engine().CreateVolume(Scope(), volume);
  ASSERT_TRUE(vol) << vol.error().Message();
  EXPECT_EQ(vol->Name.value, volume.Name.value);
  // The volume has the test labels but not the added one, so a filter that accepted any single
  // match would wrongly list it.
  ListFilter other = EngineTest::TestFilter();
  other.Labels.push_back("com.brelmoth.runner.role=volume");  // all filters must match
  auto none = Engine().ListVolumes(Scope(), other);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto volumes = Engine().ListVolumes(Scope(), EngineTest::TestFilter());
  ASSERT_TRUE(volumes);
  ASSERT_EQ(volumes->size(), 1u);
  ASSERT_FALSE(Engine().RemoveVolume(Scope(), volume.Name.value, true));
  // The repeat goes without force, because the Engine treats a forced removal of a volume that
  // does not exist as success.
  EXPECT_TRUE(IsNotFound(Engine().RemoveVolume(Scope(), volume.Name.value, false)));
}

TEST_F(EngineHttpTest, ContainersListedAndCreatedByName) {
  std::string name = "brelmoth-test-" + testing::TestRunID() + "-files";
  ContainerConfig config;
  config.Image = std::string(kJobImage);
  // This container is created but never started, so the entrypoint is never run.
  config.Entrypoint = std::vector<std::string>{"/brelmoth-runner-files-holder"};
  config.NetworkDisabled = true;
  config.Labels = EngineTest::TestLabels();
  HostConfig host;
  host.NetworkMode = "none";
  auto created =
      Engine().CreateContainer(Scope(), config, host, {}, Platform{"linux", "amd64", ""}, name);
  ASSERT_TRUE(created) << created.error().Message();
  // The name is still taken by the first container, which the Engine answers with a conflict,
  // status 409.
  auto again = Engine().CreateContainer(Scope(), config, host, {}, std::nullopt, name);
  ASSERT_FALSE(again);
  EXPECT_EQ(rt::As<EngineError>(again.error())->Status, 409);

  std::string running = CreateJobContainer({"sleep", "1000"});
  ASSERT_FALSE(Engine().StartContainer(Scope(), running));
  // All includes containers that are not running: the created one and the running one make two,
  // while the plain list holds only the running one.
  auto all = Engine().ListContainers(Scope(), {.All = true, .Filter = EngineTest::TestFilter()});
  auto live = Engine().ListContainers(Scope(), {.Filter = EngineTest::TestFilter()});
  ASSERT_TRUE(all && live);
  EXPECT_EQ(all->size(), 2u);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->at(0).Id.value, running);
  auto inspect = Engine().InspectContainer(Scope(), created->Id.value);
  ASSERT_TRUE(inspect);
  // The Engine reports container names with a leading slash, which a caller must allow for when
  // comparing.
  EXPECT_EQ(inspect->Name.value, "/" + name);
}

TEST_F(EngineHttpTest, ImagesInspectedForAPlatform) {
  auto image = Engine().InspectImage(Scope(), kJobImage, std::nullopt);
  ASSERT_TRUE(image) << image.error().Message();
  // The platform is read from the image itself, so the check does not depend on the architecture
  // of the test machine.
  Platform own{image->Os.value, image->Architecture.value, ""};
  EXPECT_TRUE(Engine().InspectImage(Scope(), kJobImage, own));
  EXPECT_TRUE(Engine().InspectImage(Scope(), image->Id.value, std::nullopt));
  // The image is present but not for this platform, and that has to look the same to the caller as
  // an absent image.
  auto other = Engine().InspectImage(Scope(), kJobImage, Platform{"linux", "s390x", ""});
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsNotFound(other.error()));
  auto absent = Engine().InspectImage(Scope(), "brelmoth-test/absent:none", std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(IsNotFound(absent.error()));
}

TEST_F(EngineHttpTest, PullsFromARegistryWithCredentials) {
  auto registry = testing::TestRegistry::Start("runner", "s3cret");
  ASSERT_TRUE(registry) << registry.error().Message();
  auto ref = (*registry)->Push(kJobImage, "test/job:1");
  ASSERT_TRUE(ref) << ref.error().Message();
  // Registered ahead of any pull, so that an assertion that leaves the test early does not skip
  // it.
  RemoveImageAtEnd(*ref);

  rt::Error anonymous = Engine().PullImage(Scope(), *ref, std::nullopt, "");
  ASSERT_TRUE(anonymous);
  // Shows that the refused pull stored nothing, and that the reference was not there beforehand;
  // otherwise the inspection after the second pull would prove nothing.
  EXPECT_FALSE(Engine().InspectImage(Scope(), *ref, std::nullopt));

  rt::Error pulled =
      Engine().PullImage(Scope(), *ref, Platform{"linux", "amd64", ""}, (*registry)->Auth());
  ASSERT_FALSE(pulled) << pulled.Message();
  auto image = Engine().InspectImage(Scope(), *ref, std::nullopt);
  ASSERT_TRUE(image) << image.error().Message();

  // An unknown tag: the failure arrives as a status or inside the progress stream.
  rt::Error missing = Engine().PullImage(Scope(), (*registry)->Host() + "/test/job:absent",
                                         std::nullopt, (*registry)->Auth());
  EXPECT_TRUE(missing);
}

TEST_F(EngineHttpTest, CommandsRunInARunningContainer) {
  std::string id = CreateJobContainer({"sleep", "1000"});
  ASSERT_FALSE(Engine().StartContainer(Scope(), id));
  ExecConfig exec;
  exec.Cmd = std::vector<std::string>{"sh", "-c", "cat; echo \"$X\" >&2; exit 4"};
  exec.Env = std::vector<std::string>{"X=ex"};
  exec.AttachStdin = true;
  exec.AttachStdout = true;
  exec.AttachStderr = true;
  auto created = Engine().CreateExec(Scope(), id, exec);
  ASSERT_TRUE(created) << created.error().Message();
  auto stream = Engine().StartExec(Scope(), *created);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Three bytes fit into the buffers on the way, so unlike the attached step above, writing first
  // and reading afterwards needs no second thread.
  ASSERT_FALSE((*stream)->Write("in\n"));
  ASSERT_FALSE((*stream)->CloseWrite());
  rt::StringWriter out, err;
  // Demux returns when the command's output ends, so the exit code is asked for only after that.
  ASSERT_FALSE(Demux(**stream, out, err));
  EXPECT_EQ(out.data(), "in\n");
  EXPECT_EQ(err.data(), "ex\n");
  auto inspect = Engine().InspectExec(Scope(), *created);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_EQ(inspect->ExitCode.value, 4);
}

// Names refused before anything is sent: the client points at no Engine at all.
TEST(EngineClient, RefusesBadInputBeforeAnyRequest) {
  // Creating a client makes no connection, so it succeeds although the socket does not exist. The
  // lookup finds no variable at all, which keeps the real environment out of the test.
  auto engine = NewClient({.Host = "unix:///nonexistent/docker.sock"},
                          [](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(engine) << engine.error().Message();
  rt::Scope scope;
  auto image = (*engine)->InspectImage(scope, "Bad/Name", std::nullopt);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message(),
            "invalid image reference \"Bad/Name\": repository name must be lowercase");
  rt::Error pull = (*engine)->PullImage(scope, "a\\b", std::nullopt, "");
  EXPECT_NE(pull.Message().find("invalid reference format"), std::string::npos);
  EXPECT_EQ((*engine)->RemoveContainer(scope, "", {}).Message(), "empty container ID");
  // A well-formed ID passes the checks and does reach for the socket. No Engine has answered, so
  // the error is not an EngineError, and it names the address that was tried.
  rt::Error unreachable = (*engine)->StartContainer(scope, "x");
  EXPECT_FALSE(rt::As<EngineError>(unreachable));
  EXPECT_NE(unreachable.Message().find("unix:///nonexistent/docker.sock"), std::string::npos);
}

TEST(EngineClient, SettingsApplyInOrder) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // The cases pin the order of precedence. A Host or TLSCertPath in the section wins over the
  // environment; without one, DOCKER_CERT_PATH names the certificate directory, and with
  // DOCKER_TLS_VERIFY alone it is .docker under HOME. The certificate directories are meant to be
  // absent: the path in the error message reveals which one was chosen.
  struct Case {
    Env env;
    ClientSettings section;
    std::string want;  // the error, or "version <v>"
  } cases[] = {
      {{}, {}, "version " + std::string(kClientAPIVersion)},
      {{{"DOCKER_API_VERSION", "1.40"}}, {}, "version 1.40"},
      {{{"DOCKER_API_VERSION", "one"}}, {}, "DOCKER_API_VERSION \"one\" is not an API version"},
      {{{"DOCKER_HOST", "ssh://host"}},
       {},
       "the Engine address \"ssh://host\" is not supported (unix:// or tcp://)"},
      {{{"DOCKER_HOST", "ssh://host"}},
       {.Host = "unix:///x.sock"},
       "version " + std::string(kClientAPIVersion)},
      {{{"DOCKER_HOST", "tcp://127.0.0.1:2376"}, {"DOCKER_CERT_PATH", "/env-certs"}},
       {},
       "TLS: open /env-certs/ca.pem: no such file or directory"},
      {{{"DOCKER_HOST", "tcp://127.0.0.1"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}},
       {},
       "TLS: open /home/u/.docker/ca.pem: no such file or directory"},
      {{{"DOCKER_HOST", "tcp://127.0.0.1:2376"}, {"DOCKER_CERT_PATH", "/env-certs"}},
       {.TLSCertPath = "/section-certs"},
       "TLS: open /section-certs/ca.pem: no such file or directory"},
      {{{"DOCKER_CERT_PATH", "/env-certs"}},
       {},
       "version " + std::string(kClientAPIVersion)},  // no TLS on a unix socket
      {{}, {.Host = "tcp://user:pw@host:1"}, "the Engine address must not hold user information"},
      {{}, {.Host = "tcp://"}, "the Engine address \"tcp://\" is not a usable URL"},
  };
  for (const Case& c : cases) {
    auto engine = NewClient(c.section, [&](std::string_view name) -> std::optional<std::string> {
      // The map's transparent comparator, std::less<>, lets find take the string_view without
      // building a string.
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // Success and failure are folded into one string, so a case that should fail but succeeds also
    // shows up as a mismatch.
    std::string got = engine ? "version " + (*engine)->APIVersion() : engine.error().Message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(EngineClient, AuthConfigIsPaddedUrlSafeBase64) {
  // The low six bits of '?' are 63 and those of '>' are 62, the values that standard base64 writes
  // as '/' and '+'. The URL-safe alphabet uses '_' and '-' for them.
  std::string value = EncodeAuthConfig({.username = "u?>", .password = "p", .serveraddress = "h"});
  // Base64 turns three bytes into four characters, and padding fills up the last group, so the
  // length must divide by four.
  EXPECT_EQ(value.size() % 4, 0u);
  EXPECT_EQ(value.find_first_of("+/"), std::string::npos);
}

}  // namespace
}  // namespace brelmoth::engine
