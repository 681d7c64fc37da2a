// The service control manager of Windows, over the advapi32 service functions.
#include <fmt/format.h>
#include <windows.h>

#include <string>
#include <vector>

#include "internal/service/scm.h"

namespace brelmoth::service {
namespace {

// The first call measures, the second converts. Given an explicit length, neither counts a
// terminator; the wstring supplies its own. Empty input returns early because the API rejects a
// length of 0.
std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The system's text for `code`, in lower case and without the final full stop.
rt::Error systemError(DWORD code) {
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocated in buffer, hence the
  // cast and the LocalFree, which accepts null after a failure. IGNORE_INSERTS leaves placeholders
  // in the text, as no values are passed for them.
  char* buffer = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? std::string(buffer, n) : fmt::format("system error {}", code);
  LocalFree(buffer);
  // For example, "Access is denied." followed by CR and LF ends up as "access is denied".
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return rt::Error(text);
}

// Must be called right after the failing function, before another call replaces the thread's error
// code.
rt::Error lastError() { return systemError(GetLastError()); }

// Owns the service handle and closes it on destruction. Start and SendStop return without waiting
// for the service to be running or stopped, so a caller follows progress with Query.
class WinServiceHandle : public ServiceHandle {
 public:
  explicit WinServiceHandle(SC_HANDLE h) : h_(h) {}
  ~WinServiceHandle() override { CloseServiceHandle(h_); }

  rt::Result<ServiceState> Query() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h_, &status)) return rt::Fail(lastError());
    // The enumerators have the same numbers as dwCurrentState, so a cast is enough.
    return static_cast<ServiceState>(status.dwCurrentState);
  }
  rt::Error Start() override {
    if (!StartServiceW(h_, 0, nullptr)) return lastError();
    return {};
  }
  rt::Error SendStop() override {
    SERVICE_STATUS status{};
    if (!ControlService(h_, SERVICE_CONTROL_STOP, &status)) return lastError();
    return {};
  }
  // Delays are in milliseconds, the reset period in seconds. Delays of 5000 and 10000 restart the
  // service after 5 s, then after 10 s, and later failures repeat the last action. The settings
  // take two calls, so the first may already be in effect when the second fails.
  rt::Error SetRecovery(const RecoveryActions& actions) override {
    std::vector<SC_ACTION> list;
    for (auto delay : actions.RestartDelays) {
      list.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(actions.ResetPeriod.count());
    failure.cActions = static_cast<DWORD>(list.size());
    failure.lpsaActions = list.data();
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return lastError();
    SERVICE_FAILURE_ACTIONS_FLAG flag{actions.OnNonCrashFailures ? TRUE : FALSE};
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return lastError();
    return {};
  }
  rt::Error SetPreShutdownTimeout(uint32_t milliseconds) override {
    SERVICE_PRESHUTDOWN_INFO info{milliseconds};
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) return lastError();
    return {};
  }
  rt::Error Delete() override {
    if (!DeleteService(h_)) return lastError();
    return {};
  }

  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class WinConnection : public ScmConnection {
 public:
  explicit WinConnection(SC_HANDLE h) : h_(h) {}
  ~WinConnection() override { CloseServiceHandle(h_); }

  rt::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    // Full access lets one handle serve all the ServiceHandle methods, from Query to Delete.
    SC_HANDLE s = OpenServiceW(h_, wide(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) {
      DWORD code = GetLastError();
      // This code maps to the shared error value so that callers can recognise it; other codes
      // become the system's text.
      if (code == ERROR_SERVICE_DOES_NOT_EXIST) return rt::Fail(ErrServiceDoesNotExist);
      return rt::Fail(systemError(code));
    }
    return std::make_unique<WinServiceHandle>(s);
  }

  rt::Result<std::unique_ptr<ServiceHandle>> Create(const ServiceDefinition& d) override {
    // Empty strings are passed on as null: a null user selects the local system account, a null
    // password means none.
    std::wstring user = wide(d.User), password = wide(d.Password);
    SC_HANDLE s = CreateServiceW(h_, wide(d.Name).c_str(), wide(d.DisplayName).c_str(),
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_IGNORE, wide(d.CommandLine).c_str(), nullptr,
                                 nullptr, nullptr, user.empty() ? nullptr : user.c_str(),
                                 password.empty() ? nullptr : password.c_str());
    // Wipes the wide copy whether or not the creation succeeded; the password in the caller's
    // definition is unchanged.
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    if (s == nullptr) return rt::Fail(lastError());
    // Taking ownership here means that the later returns, including the failing one, close the
    // handle.
    auto handle = std::make_unique<WinServiceHandle>(s);

    // A service whose description or start delay cannot be set is not left behind.
    std::wstring description = wide(d.Description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    SERVICE_DELAYED_AUTO_START_INFO delayed{d.DelayedAutoStart ? TRUE : FALSE};
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &desc) ||
        !ChangeServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      // Read before DeleteService can replace the code. The deletion can complete once handle is
      // destroyed on return.
      rt::Error err = lastError();
      DeleteService(s);
      return rt::Fail(err);
    }
    return handle;
  }

 private:
  SC_HANDLE h_;
};

class WinServiceControlManager : public ServiceControlManager {
 public:
  rt::Result<std::unique_ptr<ScmConnection>> Connect() override {
    // The two nulls select the local machine and its active database. Full access normally takes
    // administrator rights; without them the error arises here.
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h == nullptr) return rt::Fail(lastError());
    return std::make_unique<WinConnection>(h);
  }
};

}  // namespace

// Has the same signature as the definition for systems without a service control manager, so a
// build can link only one of the two.
std::shared_ptr<ServiceControlManager> NewServiceControlManager() {
  return std::make_shared<WinServiceControlManager>();
}

}  // namespace brelmoth::service
