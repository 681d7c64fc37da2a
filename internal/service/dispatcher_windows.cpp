// The service control dispatcher of Windows. StartServiceCtrlDispatcherW calls the service's main
// function on a thread of its own; there the control handler feeds the ServiceHandler's request
// queue, and a status thread hands each of its reports to SetServiceStatus.
#include <tlhelp32.h>
#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>
#include <thread>

#include "internal/rt/error.h"
#include "internal/rt/queue.h"
#include "internal/service/dispatcher.h"

namespace brelmoth::service {
namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The process that started this one, 0 when it cannot be found.
DWORD parentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// Whether the service control manager (services.exe of the system folder) started this
// process. A process that a service started in turn inherits the service's token, so the token
// alone cannot tell; the parent can.
bool startedByServiceControlManager() {
  const DWORD parent = parentProcessId();
  if (parent == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (process == nullptr) return false;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
  CloseHandle(process);
  if (!named) return false;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring expected = std::wstring(system, n) + L"\\services.exe";
  return _wcsicmp(image, expected.c_str()) == 0;
}

// One run of the service, from its main function to the STOPPED report.
struct Session {
  SERVICE_STATUS_HANDLE handle = nullptr;
  rt::Queue<ControlRequest> requests{8};
  std::mutex mu;
  ServiceStatus current;  // guarded by mu: the last report, which INTERROGATE answers with

  void Report(const ServiceStatus& s) {
    std::lock_guard lock(mu);
    current = s;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = static_cast<DWORD>(s.state);
    status.dwControlsAccepted = s.accepts;
    status.dwWin32ExitCode = s.win32ExitCode;
    status.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
    status.dwCheckPoint = s.checkPoint;
    status.dwWaitHint = s.waitHintMs;
    SetServiceStatus(handle, &status);
  }
};

// Called on the dispatcher's thread for each control; must not block.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* session = static_cast<Session*>(context);
  ControlRequest request;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      request.control = ServiceControl::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      request.control = ServiceControl::kShutdown;
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      request.control = ServiceControl::kPreShutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      request.control = ServiceControl::kInterrogate;
      break;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  {
    std::lock_guard lock(session->mu);
    request.current = session->current;
  }
  (void)session->requests.TryPush(request);  // a full queue already holds a stop request
  return NO_ERROR;
}

// The service's main function receives no context of its own: Run leaves the handler and the
// name here before it starts the dispatcher, which serves one service per process, and clears
// them after the dispatcher has returned.
struct Running {
  ServiceHandler* handler = nullptr;
  std::wstring name;
  bool registered = false;
};
Running running;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Session session;
  session.handle = RegisterServiceCtrlHandlerExW(running.name.c_str(), controlHandler, &session);
  if (session.handle == nullptr) return;
  running.registered = true;
  rt::Queue<ServiceStatus> status(16);
  std::thread reporter([&] {
    while (auto s = status.Pop(rt::Scope())) session.Report(*s);
  });
  const auto result = running.handler->Execute(session.requests, status);
  status.Close();
  reporter.join();
  session.Report(StoppedStatus(result));
}

class WindowsDispatcher : public ServiceDispatcher {
 public:
  bool IsService() override { return startedByServiceControlManager(); }

  rt::Error Run(std::string_view name, ServiceHandler& handler) override {
    running = {.handler = &handler, .name = wide(name)};
    SERVICE_TABLE_ENTRYW table[] = {{running.name.data(), serviceMain}, {nullptr, nullptr}};
    const BOOL ok = StartServiceCtrlDispatcherW(table);
    const DWORD code = ok ? 0 : GetLastError();
    const bool registered = running.registered;
    running = {};
    if (!ok) return rt::Errorf("start the service control dispatcher: system error {}", code);
    if (!registered) return rt::Error("register the service control handler");
    return {};
  }
};

}  // namespace

std::shared_ptr<ServiceDispatcher> NewServiceDispatcher() {
  return std::make_shared<WindowsDispatcher>();
}

}  // namespace brelmoth::service
