// The executor's side of the step protocol against a pod played in memory: the files it hands
// over, the numbers it gives steps, where it takes codes from and how it ends. The supervisor's
// side runs on real pods in testbed_test.cpp.
#include "internal/executor/kubernetes/step_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/memory_client_for_test.h"
#include "internal/executor/kubernetes/memory_executor_for_test.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::kubernetes {

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The control and status directories of a pod, changed by the helper commands the executor
// runs. Touching a ready file plays the supervisor when `finish` is set: the step's code
// appears at once.
class FakePod {
 public:
  std::map<std::string, std::string> control, status, secrets;
  std::map<std::string, uint32_t> modes;
  std::optional<std::string> finish;  // the code text each started step leaves
  bool finish_on_term = false;        // a step asked to end leaves "143"
  // A command holding this text fails (once, unless sticky).
  std::string fail;
  bool sticky = false;

  rt::Error exec(const kube::ExecOptions& o) {
    const std::string& script = o.Command.at(2);
    std::lock_guard lock(mu_);
    if (!fail.empty() && script.find(fail) != std::string::npos) {
      if (!sticky) fail.clear();
      return rt::Error("command execution failed");
    }
    std::smatch m;
    if (std::regex_search(script, m, std::regex("tar -xf - -C '([^']*)'"))) {
      return untar(m[1] == "/vorlank/control" ? control : secrets, *o.Stdin);
    }
    if (script.find("rm -f") != std::string::npos) {
      static const std::regex kStatusFile("/vorlank/status/([^']*)'");
      for (std::sregex_iterator it(script.begin(), script.end(), kStatusFile), end; it != end;
           ++it) {
        status.erase((*it)[1]);
      }
      return {};
    }
    if (std::regex_search(script, m, std::regex(": > '/vorlank/control/([^']*)'"))) {
      const std::string name = m[1];
      control[name] = "";
      const std::string n = name.substr(0, name.find('.'));
      if (name.ends_with(".ready") && finish) status[n + ".code"] = *finish;
      if (name.ends_with(".term") && finish_on_term) status[n + ".code"] = "143";
      return {};
    }
    if (std::regex_search(script, m, std::regex("cat '/vorlank/status/([^']*)'"))) {
      ++reads;
      auto it = status.find(m[1]);
      return it == status.end() ? rt::Error() : o.Stdout->Write(it->second);
    }
    if (std::regex_search(script, m, std::regex("\\[ -e '/vorlank/control/([^']*)' \\]"))) {
      return o.Stdout->Write(control.contains(m[1]) ? "yes\n" : "no\n");
    }
    return rt::Errorf("unexpected command {}", script);
  }

  int reads = 0;
  std::mutex mu_;

 private:
  rt::Error untar(std::map<std::string, std::string>& dir, rt::Reader& in) {
    archive::TarReader tar(in);
    for (;;) {
      auto next = tar.Next();
      if (!next) return next.error();
      if (!*next) return {};
      std::string content;
      char buf[4096];
      for (;;) {
        auto n = tar.Read(buf);
        if (!n) return n.error();
        if (*n == 0) break;
        content.append(buf, *n);
      }
      dir[(*next)->Name] = content;
      modes[(*next)->Name] = (*next)->Mode & 07777;
    }
  }
};

class StepsTest : public testing::MemoryPodTest {
 protected:
  // A step channel whose pod's commands pod_ plays; the keys it leaves out go to unexportable_.
  std::unique_ptr<StepChannel> make(rt::Duration read_spacing = 1s) {
    client_.on_exec = [this](const rt::Scope&, const kube::ExecOptions& o) {
      return pod_->exec(o);
    };
    return std::make_unique<StepChannel>(
        StepChannel::Context{
            .helper = *helper_,
            .failure = watch_->failure(),
            .logger = logger_,
            .unexportable = [this](std::string_view key) { unexportable_.emplace_back(key); }},
        read_spacing);
  }

  // Runs the command on a task of its own, hinting each armed step as the log follower would.
  rt::Result<int> runHinted(StepChannel& steps, const Command& command,
                            const rt::Scope& scope = {}) {
    auto result = std::async(std::launch::async, [&] { return steps.Run(scope, command); });
    while (result.wait_for(10ms) != std::future_status::ready) {
      for (int64_t n = 1; n < 10; ++n) steps.NoteSentinel(n, 0);
    }
    return result.get();
  }

  log::Logger logger_;
  std::unique_ptr<FakePod> pod_ = std::make_unique<FakePod>();
  std::vector<std::string> unexportable_;
};

// The secret environment goes with the executor's Prepare.
class SecretEnvironmentTest : public testing::MemoryExecutorTest {
 protected:
  std::unique_ptr<Executor> make() {
    return makeExecutor(
        [this](const rt::Scope&, const kube::ExecOptions& o) { return pod_->exec(o); });
  }

  std::unique_ptr<FakePod> pod_ = std::make_unique<FakePod>();
};

Command step(std::string script, vars::List env = {}) {
  return Command{.Name = "step_script", .Script = std::move(script), .Env = std::move(env)};
}

TEST_F(StepsTest, StepsAreHandedOverInOrderAndTheirCodesComeFromTheStatusFiles) {
  auto steps = make();
  pod_->finish = "7";
  auto first = runHinted(*steps, step("echo one\n", {{.Key = "CI_JOB_STATUS", .Value = "it's"}}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 7);  // the sentinels said 0: only the file counts
  pod_->finish = " 137\n";
  auto second = runHinted(*steps, step("echo two\n"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, 137);
  EXPECT_EQ(pod_->control,
            (std::map<std::string, std::string>{{"1.script", "echo one\n"},
                                                {"1.env", "CI_JOB_STATUS='it'\"'\"'s'\n"},
                                                {"1.ready", ""},
                                                {"2.script", "echo two\n"},
                                                {"2.ready", ""}}));
  EXPECT_EQ(pod_->modes["1.script"], 0666u);
  EXPECT_EQ(steps->ArmedWaits(), 0u);
  // The status of a step is cleared before it starts.
  EXPECT_THAT(client_.Calls(), ::testing::Contains(HasSubstr(
                                   "rm -f '/vorlank/status/2.code' "
                                   "'/vorlank/status/2.code.part' '/vorlank/status/2.done'")));
}

TEST_F(StepsTest, AStepsEnvironmentFileHoldsOnlyNamesAShellCanExport) {
  auto steps = make();
  pod_->finish = "0";
  auto ran = runHinted(*steps, step("true\n", {{.Key = "2STEP", .Value = "l3ak"},
                                               {.Key = "OK", .Value = "v"},
                                               {.Key = "A-B", .Value = "l3ak"}}));
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(pod_->control["1.env"], "OK='v'\n");
  EXPECT_THAT(unexportable_, ElementsAre("2STEP", "A-B"));
}

TEST_F(StepsTest, StatusFilesThatHoldNoCode) {
  auto unspaced = make(rt::Duration::zero());
  struct Case {
    std::optional<std::string> text;
    std::optional<int> code;
  };
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"137\n", 137},
                                         {std::nullopt, std::nullopt},
                                         {"  ", std::nullopt},
                                         {"12x", std::nullopt},
                                         {"1 2", std::nullopt},
                                         {"99999999999", std::nullopt}}) {
    SCOPED_TRACE(c.text.value_or("(missing)"));
    pod_->status.clear();
    if (c.text) pod_->status["4.code"] = *c.text;
    EXPECT_EQ(unspaced->StepCode(4), c.code);
  }
  // Reads are spaced: a second one within the second finds nothing and asks the pod nothing.
  pod_->status["4.code"] = "3";
  auto spaced = make();
  EXPECT_EQ(spaced->StepCode(4), 3);
  const int reads = pod_->reads;
  EXPECT_EQ(spaced->StepCode(4), std::nullopt);
  EXPECT_EQ(pod_->reads, reads);
}

TEST_F(StepsTest, AStepThatNeverStartedKeepsItsNumberWhenItsReadyFileIsSurelyMissing) {
  struct Case {
    std::string fail;        // the command of the first attempt that fails
    std::string reason;      // its error's text
    bool ready_made;         // the ready file exists after all
    std::string next_ready;  // the second attempt's ready file
  };
  for (const Case& c : std::vector<Case>{
           {"tar -xf", "sending the step_script script to the job pod failed", false, "1.ready"},
           {"rm -f", "preparing the step_script step in the job pod failed", false, "1.ready"},
           {": > '/vorlank/control/1.ready'", "starting the step_script step in the job pod failed",
            false, "1.ready"},
       }) {
    SCOPED_TRACE(c.fail);
    pod_ = std::make_unique<FakePod>();
    auto steps = make();
    pod_->fail = c.fail;
    auto failed = steps->Run(rt::Scope(), step("true\n"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsNotStarted(failed.error()));
    EXPECT_EQ(failed.error().Message(), c.reason + ": command execution failed");
    if (c.ready_made) pod_->control["1.ready"] = "";
    pod_->finish = "0";
    auto retried = runHinted(*steps, step("true\n"));
    ASSERT_TRUE(retried) << retried.error().Message();
    EXPECT_TRUE(pod_->control.contains(c.next_ready));
    EXPECT_EQ(pod_->control.size(), c.next_ready == "1.ready" ? 2u : 4u);
  }
}

// A ready file the pod cannot be asked about may exist: the step is not called not started,
// and the next number waits for an answer.
TEST_F(StepsTest, AnUnansweredReadyQuestionStartsNothing) {
  auto steps = make();
  pod_->fail = "'/vorlank/control/1.ready'";  // the request and the question
  pod_->sticky = true;
  auto unsure = steps->Run(rt::Scope(), step("true\n"));
  ASSERT_FALSE(unsure);
  EXPECT_FALSE(IsNotStarted(unsure.error()));
  EXPECT_EQ(unsure.error().Message(),
            "starting the step_script step in the job pod failed: command execution failed");
  auto asked = steps->Run(rt::Scope(), step("true\n"));
  ASSERT_FALSE(asked);
  EXPECT_TRUE(IsNotStarted(asked.error()));
  EXPECT_EQ(asked.error().Message(),
            "preparing the step_script step in the job pod failed: command execution failed");
  EXPECT_FALSE(pod_->control.contains("1.ready"));
  pod_->fail.clear();
  pod_->finish = "0";
  auto third = runHinted(*steps, step("true\n"));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(pod_->control.contains("1.ready"));
  EXPECT_FALSE(pod_->control.contains("2.script"));
}

// The request that makes the ready file can fail after the pod made it while the step's scope
// lives: the step runs, so its code is waited for, and it runs once. When the pod cannot be
// asked either, the next step first asks the step to end rather than queue behind it.
TEST_F(StepsTest, AStepStartedByAFailedRequestRunsOnceAndIsWaitedFor) {
  auto steps = make();
  pod_->finish = "5";
  bool cut = true;
  client_.on_exec = [&](const rt::Scope&, const kube::ExecOptions& o) {
    rt::Error err = pod_->exec(o);
    if (!cut || o.Command.at(2).find(": > '/vorlank/control/1.ready'") == std::string::npos) {
      return err;
    }
    return rt::Error("connection reset by peer");
  };
  auto ran = runHinted(*steps, step("exit 5\n"));
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(*ran, 5);
  pod_->finish = "0";
  ASSERT_TRUE(runHinted(*steps, step("true\n")));
  EXPECT_TRUE(pod_->control.contains("2.ready"));
  EXPECT_FALSE(pod_->control.contains("1.term"));

  // The ready file made, then neither the request nor the question answered.
  pod_ = std::make_unique<FakePod>();
  auto unsure = make();
  pod_->finish_on_term = true;
  client_.on_exec = [&](const rt::Scope&, const kube::ExecOptions& o) {
    const std::string& script = o.Command.at(2);
    if (cut && script.find("[ -e '/vorlank/control/1.ready' ]") != std::string::npos) {
      return rt::Error("connection refused");
    }
    rt::Error err = pod_->exec(o);
    if (cut && script.find(": > '/vorlank/control/1.ready'") != std::string::npos) {
      return rt::Error("connection reset by peer");
    }
    return err;
  };
  auto first = unsure->Run(rt::Scope(), step("sleep 100\n"));
  ASSERT_FALSE(first);
  EXPECT_FALSE(IsNotStarted(first.error())) << first.error().Message();
  cut = false;
  pod_->finish = "0";
  ASSERT_TRUE(runHinted(*unsure, step("true\n")));
  EXPECT_TRUE(pod_->control.contains("1.term"));
  EXPECT_TRUE(pod_->control.contains("2.ready"));
}

TEST_F(StepsTest, AFailedPodKeepsItsReason) {
  auto steps = make();
  // While the step waits.
  auto waiting =
      std::async(std::launch::async, [&] { return steps->Run(rt::Scope(), step("x\n")); });
  while (steps->ArmedWaits() == 0) std::this_thread::sleep_for(1ms);
  watch_->failure().Record("job_execution_timeout", "the job pod ran past its deadline");
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ReasonOf(ended.error()), "job_execution_timeout");
  EXPECT_EQ(ended.error().Message(), "the job pod ran past its deadline");
  // Later steps fail with it at once, before any command.
  const size_t calls = client_.Calls().size();
  auto later = steps->Run(rt::Scope(), step("y\n"));
  ASSERT_FALSE(later);
  EXPECT_EQ(ReasonOf(later.error()), "job_execution_timeout");
  EXPECT_FALSE(IsNotStarted(later.error()));
  EXPECT_EQ(client_.Calls().size(), calls);
}

TEST_F(StepsTest, AHandOverThatFailsBecauseThePodFailedKeepsThePodsReason) {
  auto steps = make();
  pod_->fail = "tar -xf";
  client_.on_exec = [&](const rt::Scope&, const kube::ExecOptions& o) {
    watch_->failure().Record("job_execution_timeout", "the job pod ran past its deadline");
    return pod_->exec(o);
  };
  auto failed = steps->Run(rt::Scope(), step("x\n"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReasonOf(failed.error()), "job_execution_timeout");
  EXPECT_FALSE(IsNotStarted(failed.error()));
}

// A command whose stream the failed pod never ends gives way to the pod's failure, long before
// the job's own end.
TEST_F(StepsTest, ACommandStalledInAFailedPodEndsWithThePodsFailure) {
  auto steps = make();
  std::atomic<bool> stalled = false;
  client_.on_exec = [&](const rt::Scope& scope, const kube::ExecOptions&) {
    stalled = true;
    scope.Wait();
    return scope.Err();
  };
  const rt::Scope job = rt::Scope::Background().WithTimeout(20s);
  auto running = std::async(std::launch::async, [&] { return steps->Run(job, step("x\n")); });
  while (!stalled) std::this_thread::sleep_for(1ms);
  watch_->failure().Record("job_execution_timeout", "the job pod reached its deadline");
  auto ended = running.get();
  EXPECT_FALSE(job.Done());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ReasonOf(ended.error()), "job_execution_timeout");
  EXPECT_EQ(ended.error().Message(), "the job pod reached its deadline");
}

TEST_F(StepsTest, ACanceledStepIsAskedToEnd) {
  auto steps = make();
  pod_->finish_on_term = true;
  rt::Scope scope = rt::Scope::Background().Child();
  auto running = std::async(std::launch::async, [&] { return steps->Run(scope, step("sleep\n")); });
  while (steps->ArmedWaits() == 0) std::this_thread::sleep_for(1ms);
  scope.Cancel();
  auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(rt::Is(ended.error(), rt::ErrCanceled)) << ended.error().Message();
  EXPECT_TRUE(pod_->control.contains("1.term"));
  EXPECT_EQ(pod_->status["1.code"], "143");
  EXPECT_EQ(steps->ArmedWaits(), 0u);
}

// A cancel can cut the request that makes a ready file short after the pod made the file: the
// step runs, so it is asked to end as any canceled step, and its number is not used again.
TEST_F(StepsTest, AStepStartedByARequestCutShortIsAskedToEnd) {
  auto steps = make();
  pod_->finish_on_term = true;
  rt::Scope scope = rt::Scope::Background().Child();
  client_.on_exec = [&](const rt::Scope&, const kube::ExecOptions& o) {
    rt::Error err = pod_->exec(o);
    if (o.Command.at(2).find(": > '/vorlank/control/1.ready'") == std::string::npos) return err;
    scope.Cancel();
    return rt::Error("command execution failed");
  };
  auto ended = steps->Run(scope, step("sleep\n"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(rt::Is(ended.error(), rt::ErrCanceled)) << ended.error().Message();
  EXPECT_FALSE(IsNotStarted(ended.error()));
  EXPECT_TRUE(pod_->control.contains("1.term"));

  client_.on_exec = [this](const rt::Scope&, const kube::ExecOptions& o) { return pod_->exec(o); };
  pod_->finish = "0";
  auto next = runHinted(*steps, step("true\n"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(pod_->control.contains("2.ready"));
}

TEST_F(StepsTest, SentinelsOfStepsNobodyWaitsForChangeNothing) {
  auto steps = make();
  for (int i = 0; i < 1000; ++i) steps->NoteSentinel(5, 0);
  EXPECT_EQ(steps->ArmedWaits(), 0u);
}

TEST_F(SecretEnvironmentTest, TheSecretEnvironmentIsSentOnceWithTheModeOfTheUser) {
  job_.Variables = {{.Key = "TOKEN", .Value = "t0k'", .Masked = true},
                    {.Key = "PLAIN", .Value = "p"}};
  auto e = make();
  EXPECT_EQ(pod_->secrets,
            (std::map<std::string, std::string>{{"environment", "TOKEN='t0k'\"'\"''\n"}}));
  EXPECT_EQ(pod_->modes["environment"], 0644u);

  pod_ = std::make_unique<FakePod>();
  runner_.Kubernetes->RunAsUser = 1000;
  auto owned = make();
  EXPECT_EQ(pod_->modes["environment"], 0600u);

  pod_ = std::make_unique<FakePod>();
  job_.Variables = {{.Key = "PLAIN", .Value = "p"}};
  auto none = make();
  EXPECT_TRUE(pod_->secrets.empty());
}

TEST_F(SecretEnvironmentTest, AKeyNoShellCanExportIsLeftOutWithOneWarning) {
  job_.Variables = {{.Key = "1SECRET", .Value = "l3ak-one", .Masked = true},
                    {.Key = "TOKEN", .Value = "t0k", .Masked = true},
                    {.Key = "1SECRET", .Value = "l3ak-two", .Masked = true}};
  auto e = make();
  EXPECT_EQ(e->secret_environment(), "TOKEN='t0k'\n");
  EXPECT_EQ(pod_->secrets, (std::map<std::string, std::string>{{"environment", "TOKEN='t0k'\n"}}));
  const json pod =
      json::parse(kube::ToJSON(client_->Object<kube::Pod>(e->namespace_name(), e->pod_name())));
  EXPECT_THAT(pod.dump(), Not(HasSubstr("l3ak")));
  EXPECT_THAT(pod.dump(), Not(HasSubstr("1SECRET")));
  const std::string warning =
      "\x1b[0;33mWARNING: The variable \"1SECRET\" is left out of the steps' environment: a shell "
      "takes only names of letters, digits and \"_\" that do not begin with a digit.\x1b[0;m\n";
  const std::string log = log_.data();
  EXPECT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find("1SECRET"), log.rfind("1SECRET")) << log;
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
}

TEST_F(SecretEnvironmentTest, AFailedSecretEnvironmentFailsPrepare) {
  job_.Variables = {{.Key = "TOKEN", .Value = "t", .Masked = true}};
  auto client = std::make_unique<testing::MemoryClient>();
  client->on_exec = [](const rt::Scope&, const kube::ExecOptions&) {
    return rt::Error("pod not running");
  };
  Executor e(runner_, job_,
             ClusterAccess{.Client = std::move(client),
                           .CheckPolicies = [](const rt::Scope&, kube::Client&, std::string_view) {
                             return PolicySupport{.Supported = true};
                           }});
  rt::Error err = e.Prepare(rt::Scope());
  EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  EXPECT_EQ(err.Message(), "sending the job's masked variables to the pod failed: pod not running");
  EXPECT_FALSE(e.Cleanup(rt::Scope()));
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
