// An Engine that passes every call on to another. A wrapper that watches or times some calls
// derives from it and overrides only those; tests and benchmarks use it around the real Engine.
//
// Thread-safe as the Engine it passes to is; it shares ownership of that Engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine.h"

namespace brelmoth::engine {

// Each override hands its arguments unchanged to the same method of the Engine in to_ and gives
// back that result as it is, so values, errors and streams reach the caller as the wrapped Engine
// made them. The pointer is the only state, and no lock is taken around a call. A derived class
// sees the calls made through the wrapper; a call the wrapped Engine makes on itself goes straight
// to its own method and passes the wrapper by. Wrappers can be stacked, since each one is itself
// an Engine and can be the target of the next.
class ForwardingEngine : public Engine {
 public:
  // `to` must not be null: the methods below dereference it without a check. Being explicit, the
  // constructor keeps a plain shared_ptr<Engine> from turning into a wrapper unnoticed. The
  // pointer is moved in, which spares a change of the reference count.
  explicit ForwardingEngine(std::shared_ptr<Engine> to) : to_(std::move(to)) {}

  std::string APIVersion() const override { return to_->APIVersion(); }
  rt::Result<PingResult> Ping(const rt::Scope& scope) override { return to_->Ping(scope); }
  // The view and the references go through without a copy made here, as in the other methods, so
  // the caller's text and options must stay alive for as long as the wrapped call uses them.
  rt::Result<ImageInspect> InspectImage(const rt::Scope& scope, std::string_view ref,
                                        const std::optional<Platform>& platform) override {
    return to_->InspectImage(scope, ref, platform);
  }
  rt::Error PullImage(const rt::Scope& scope, std::string_view ref,
                      const std::optional<Platform>& platform,
                      std::string_view registry_auth) override {
    return to_->PullImage(scope, ref, platform, registry_auth);
  }
  rt::Result<std::string> CreateNetwork(const rt::Scope& scope,
                                        const NetworkCreate& network) override {
    return to_->CreateNetwork(scope, network);
  }
  rt::Result<std::vector<NetworkSummary>> ListNetworks(const rt::Scope& scope,
                                                       const ListFilter& filter) override {
    return to_->ListNetworks(scope, filter);
  }
  rt::Error RemoveNetwork(const rt::Scope& scope, std::string_view id) override {
    return to_->RemoveNetwork(scope, id);
  }
  rt::Result<Volume> CreateVolume(const rt::Scope& scope, const VolumeCreate& volume) override {
    return to_->CreateVolume(scope, volume);
  }
  rt::Result<std::vector<Volume>> ListVolumes(const rt::Scope& scope,
                                              const ListFilter& filter) override {
    return to_->ListVolumes(scope, filter);
  }
  rt::Error RemoveVolume(const rt::Scope& scope, std::string_view name, bool force) override {
    return to_->RemoveVolume(scope, name, force);
  }
  rt::Result<ContainerCreateResponse> CreateContainer(const rt::Scope& scope,
                                                      const ContainerConfig& config,
                                                      const HostConfig& host,
                                                      const NetworkingConfig& networking,
                                                      const std::optional<Platform>& platform,
                                                      std::string_view name) override {
    return to_->CreateContainer(scope, config, host, networking, platform, name);
  }
  rt::Error StartContainer(const rt::Scope& scope, std::string_view id) override {
    return to_->StartContainer(scope, id);
  }
  // The stream's ownership passes through to the caller, and the wrapper keeps no hold on it. An
  // override that times this call measures the time until the stream is given, not the reading; to
  // watch the traffic it has to return a stream of its own around this one.
  rt::Result<std::unique_ptr<AttachedStream>> AttachContainer(
      const rt::Scope& scope, std::string_view id, const AttachOptions& options) override {
    return to_->AttachContainer(scope, id, options);
  }
  rt::Result<int64_t> WaitContainer(const rt::Scope& scope, std::string_view id) override {
    return to_->WaitContainer(scope, id);
  }
  rt::Result<ContainerInspect> InspectContainer(const rt::Scope& scope,
                                                std::string_view id) override {
    return to_->InspectContainer(scope, id);
  }
  rt::Result<std::unique_ptr<rt::Reader>> ContainerLogs(const rt::Scope& scope, std::string_view id,
                                                        const LogsOptions& options) override {
    return to_->ContainerLogs(scope, id, options);
  }
  rt::Error StopContainer(const rt::Scope& scope, std::string_view id,
                          const StopOptions& options) override {
    return to_->StopContainer(scope, id, options);
  }
  rt::Error KillContainer(const rt::Scope& scope, std::string_view id,
                          std::string_view signal) override {
    return to_->KillContainer(scope, id, signal);
  }
  rt::Error RemoveContainer(const rt::Scope& scope, std::string_view id,
                            const RemoveOptions& options) override {
    return to_->RemoveContainer(scope, id, options);
  }
  rt::Result<std::vector<ContainerSummary>> ListContainers(
      const rt::Scope& scope, const ListContainersOptions& options) override {
    return to_->ListContainers(scope, options);
  }
  // `produce` is handed on uncalled, so whether and when it runs is up to the wrapped Engine. A
  // wrapper that wants to count or change what is sent must pass a producer of its own that calls
  // this one.
  rt::Error CopyToContainer(const rt::Scope& scope, std::string_view id, std::string_view path,
                            const CopyToOptions& options, const TarProducer& produce) override {
    return to_->CopyToContainer(scope, id, path, options, produce);
  }
  rt::Result<std::unique_ptr<rt::Reader>> CopyFromContainer(const rt::Scope& scope,
                                                            std::string_view id,
                                                            std::string_view path) override {
    return to_->CopyFromContainer(scope, id, path);
  }
  rt::Result<std::string> CreateExec(const rt::Scope& scope, std::string_view container,
                                     const ExecConfig& config) override {
    return to_->CreateExec(scope, container, config);
  }
  rt::Result<std::unique_ptr<AttachedStream>> StartExec(const rt::Scope& scope,
                                                        std::string_view exec_id) override {
    return to_->StartExec(scope, exec_id);
  }
  rt::Result<ExecInspect> InspectExec(const rt::Scope& scope, std::string_view exec_id) override {
    return to_->InspectExec(scope, exec_id);
  }
  // Acts on the shared Engine itself, so it also concerns others that hold the same Engine, not
  // just the users of this wrapper.
  void CloseIdleConnections() override { to_->CloseIdleConnections(); }

 protected:
  // Protected so that an override can do its own work and then call the target directly. Shared
  // ownership keeps the target alive at least as long as the wrapper. Leave the pointer alone once
  // calls may be running: replacing it while another thread reads it is a data race.
  std::shared_ptr<Engine> to_;
};

}  // namespace brelmoth::engine
