#include "internal/service/fake_scm.h"

#include <fmt/format.h>

namespace brelmoth::service {

namespace {

// The service control manager's own refusals.
const rt::Error kFakeServiceExists("the specified service already exists");
const rt::Error kFakeDuplicateDisplayName(
    "the name is already in use as either a service name or a service display name");
const rt::Error kFakeMarkedForDeletion("the specified service has been marked for deletion");

}  // namespace

class FakeHandle : public ServiceHandle {
 public:
  FakeHandle(FakeServiceControlManager* scm, std::string name) : scm_(scm), name_(std::move(name)) {
    ++scm_->open_handles_;
  }
  ~FakeHandle() override { --scm_->open_handles_; }

  rt::Result<ServiceState> Query() override {
    if (rt::Error err = scm_->call("query", name_)) return rt::Fail(err);
    auto* s = service();
    if (s == nullptr) return rt::Fail(kFakeMarkedForDeletion);
    if (s->FailingQueriesAfterStop > 0 && stopped_) {
      --s->FailingQueriesAfterStop;
      return rt::Fail(rt::Error("the service did not answer"));
    }
    if (s->State == ServiceState::kStopPending && s->QueriesUntilStopped > 0 &&
        --s->QueriesUntilStopped == 0) {
      s->State = ServiceState::kStopped;
    }
    return s->State;
  }
  rt::Error Start() override {
    if (rt::Error err = scm_->call("start", name_)) return err;
    auto* s = service();
    if (s == nullptr) return kFakeMarkedForDeletion;
    s->State = s->StateAfterStart;
    return {};
  }
  rt::Error SendStop() override {
    if (rt::Error err = scm_->call("stop", name_)) return err;
    auto* s = service();
    if (s == nullptr) return kFakeMarkedForDeletion;
    s->State = s->StateAfterStop;
    stopped_ = true;
    return {};
  }
  rt::Error SetRecovery(const RecoveryActions& actions) override {
    if (rt::Error err = scm_->call("recovery", name_)) return err;
    auto* s = service();
    if (s == nullptr) return kFakeMarkedForDeletion;
    s->Recovery = actions;
    return {};
  }
  rt::Error SetPreShutdownTimeout(uint32_t milliseconds) override {
    if (rt::Error err = scm_->call("preshutdown", fmt::format("{} {}", name_, milliseconds))) {
      return err;
    }
    auto* s = service();
    if (s == nullptr) return kFakeMarkedForDeletion;
    s->PreShutdownMilliseconds = milliseconds;
    return {};
  }
  rt::Error Delete() override {
    if (rt::Error err = scm_->call("delete", name_)) return err;
    if (scm_->Services.erase(name_) == 0) return kFakeMarkedForDeletion;
    return {};
  }

 private:
  FakeService* service() {
    auto it = scm_->Services.find(name_);
    return it == scm_->Services.end() ? nullptr : &it->second;
  }
  FakeServiceControlManager* scm_;
  std::string name_;
  bool stopped_ = false;  // this handle sent STOP
};

class FakeConnection : public ScmConnection {
 public:
  explicit FakeConnection(FakeServiceControlManager* scm) : scm_(scm) { ++scm_->open_handles_; }
  ~FakeConnection() override { --scm_->open_handles_; }

  rt::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    if (rt::Error err = scm_->call("open", name)) return rt::Fail(err);
    if (!scm_->Services.contains(name)) return rt::Fail(ErrServiceDoesNotExist);
    return std::make_unique<FakeHandle>(scm_, name);
  }
  rt::Result<std::unique_ptr<ServiceHandle>> Create(const ServiceDefinition& service) override {
    if (rt::Error err = scm_->call("create", service.Name)) return rt::Fail(err);
    for (const auto& [name, existing] : scm_->Services) {
      if (name == service.Name) return rt::Fail(kFakeServiceExists);
      if (existing.Definition.DisplayName == service.DisplayName || name == service.DisplayName ||
          existing.Definition.DisplayName == service.Name) {
        return rt::Fail(kFakeDuplicateDisplayName);
      }
    }
    scm_->Services[service.Name].Definition = service;
    return std::make_unique<FakeHandle>(scm_, service.Name);
  }

 private:
  FakeServiceControlManager* scm_;
};

rt::Result<std::unique_ptr<ScmConnection>> FakeServiceControlManager::Connect() {
  if (rt::Error err = call("connect", "")) return rt::Fail(err);
  return std::make_unique<FakeConnection>(this);
}

rt::Error FakeServiceControlManager::call(const std::string& operation,
                                          const std::string& subject) {
  Calls.push_back(subject.empty() ? operation : operation + " " + subject);
  auto it = Failures.find(operation);
  return it == Failures.end() ? rt::Error() : it->second;
}

}  // namespace brelmoth::service
