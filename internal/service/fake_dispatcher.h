// An in-memory service control dispatcher for tests. It says whether the process is a service as
// it is told, and Run executes the handler on the calling thread between two queues that the
// test drives from another: control requests go in on Requests, status reports come out on
// Status, ending with the STOPPED report that the service control manager would be sent.
//
// Set the fields before Run starts; the queues are thread-safe, and Name is written by Run.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/queue.h"
#include "internal/service/dispatcher.h"

namespace brelmoth::service {

class FakeServiceDispatcher : public ServiceDispatcher {
 public:
  bool IsService() override { return Service; }
  rt::Error Run(std::string_view name, ServiceHandler& handler) override;

  // What IsService says.
  bool Service = true;
  // What Run returns instead of running the handler; none: it runs it.
  rt::Error Failure;
  rt::Queue<ControlRequest> Requests{8};
  rt::Queue<ServiceStatus> Status{64};
  // The service name Run was given; read it once Run has returned.
  std::string Name;
};

}  // namespace brelmoth::service
