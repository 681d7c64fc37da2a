#include "internal/service/fake_dispatcher.h"

namespace brelmoth::service {

rt::Error FakeServiceDispatcher::Run(std::string_view name, ServiceHandler& handler) {
  Name = name;
  if (Failure) return Failure;
  const auto result = handler.Execute(Requests, Status);
  return Status.Push(rt::Scope(), StoppedStatus(result));
}

}  // namespace brelmoth::service
