// A stand-in for the product's project manager, for tests only: a local
// server of its class (project organisation and commands) that sets the
// running event "Global\Ostlin_Event_Projectmanager_Running" while it
// serves. Never shipped. "-RegServer" / "-UnregServer" as every test
// double; otherwise it serves until SIGTERM (its process id is in the file
// "pid" of its folder), at most two minutes.
//
// Settings: files in the folder named by QUARRIN_FAKE_PM_DIR (inherited
// from the activating process), read at each use, so that a test can change
// them while the server runs:
//   log     each call appends one line: "Activate <dsn>", "Deactivate
//           <dsn>", "Command <text>", "Project <which>"
//   signal  ms before the running event is set (default 0); "never" leaves
//           it unset
//   state   the state of the current project (default 0)
//   result  result of Activate and Deactivate (hex, default 0)
// A command is answered "<Result>done</Result>".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "monitor/quarrin/project_manager.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/object.h"
#include "platform/kernel/event.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "tests/doubles/ostlin_project_doubles.h"
#include "tests/support/local_server_double.h"

namespace {

std::string Folder() {
  const char* folder = std::getenv("QUARRIN_FAKE_PM_DIR");
  return folder != nullptr ? folder : ".";
}

std::string Setting(const char* name) {
  std::string value;
  std::ifstream file(Folder() + "/" + name);
  std::getline(file, value);
  return value;
}

void Log(const char* what, BSTR text) {
  std::string utf8;
  zyl::platform::Utf16ToUtf8(std::u16string_view(text != nullptr ? text : u"", SysStringLen(text)),
                             &utf8);
  std::ofstream(Folder() + "/log", std::ios::app) << what << ' ' << utf8 << '\n';
}

class CurrentProject : public zyl::com::ObjectRoot, public zyl::test::ProjectStorageDouble {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvProjectStorage>,
                                            zyl::com::ImplementsVia<IDispatch, IQvProjectStorage>>;
  STDMETHODIMP get_ProjectState(LONG* state) override {
    if (state == nullptr) return E_POINTER;
    *state = std::atoi(Setting("state").c_str());
    return S_OK;
  }
};

class ProjectManager : public zyl::com::ObjectRoot,
                       public zyl::test::ProjectOrganizationDouble,
                       public zyl::test::ProjectCommandsDouble {
 public:
  using Interfaces =
      zyl::com::InterfaceMap<zyl::com::Implements<IQvProjectOrganization>,
                             zyl::com::ImplementsVia<IDispatch, IQvProjectOrganization>,
                             zyl::com::Implements<IQvProjectCommands>>;
  STDMETHODIMP Activate(BSTR dsn) override {
    Log("Activate", dsn);
    return ActivationResult();
  }
  STDMETHODIMP Deactivate(BSTR dsn) override {
    Log("Deactivate", dsn);
    return ActivationResult();
  }
  STDMETHODIMP Command(BSTR command, BSTR* reply) override {
    if (reply == nullptr) return E_POINTER;
    Log("Command", command);
    *reply = SysAllocString(u"<Result>done</Result>");
    return S_OK;
  }
  STDMETHODIMP Project(BSTR which, IUnknown** project) override {
    if (project == nullptr) return E_POINTER;
    *project = nullptr;
    Log("Project", which);
    if (which == nullptr || std::u16string(which) != u"this") return E_INVALIDARG;
    IQvProjectStorage* storage = nullptr;
    const HRESULT hr = zyl::com::CreateObject<CurrentProject>(nullptr, &storage);
    *project = storage;
    return hr;
  }

 private:
  static HRESULT ActivationResult() {
    return static_cast<HRESULT>(std::strtoul(Setting("result").c_str(), nullptr, 16));
  }
};

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<ProjectManager>({.clsid = &CLSID_QvProjectOrganization,
                                             .description = u"Project manager (test double)",
                                             .type_lib = &LIBID_OSTLINLib}),
};

}  // namespace

int main(int argc, char** argv) {
  using zyl::com::LocalServer;
  if (LocalServer::HasSwitch(argc, argv, "RegServer") ||
      LocalServer::HasSwitch(argc, argv, "UnregServer"))
    return zyl::test::RunLocalServerDouble(argc, argv, kClasses, &zyl::test::kOstlinDoubleLibrary,
                                           nullptr);
  // Blocked before any thread starts, so that only the wait below takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  LocalServer server(kClasses, &zyl::test::kOstlinDoubleLibrary);
  // Held until the process ends, which ends the event with it unless a
  // test holds it too.
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, quarrin::kProjectManagerRunningEvent);
  const std::string signal = Setting("signal");
  if (running != nullptr && signal != "never") {
    const int delay = std::atoi(signal.c_str());
    std::thread([running, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      SetEvent(running);
    }).detach();
  }
  std::ofstream(Folder() + "/pid", std::ios::trunc) << getpid() << '\n';
  if (FAILED(server.RegisterClassObjects(CLSCTX_LOCAL_SERVER))) return 2;
  // As the product's project manager, it keeps running when unused: until
  // SIGTERM, at most two minutes, so that one a broken test left behind
  // ends on its own.
  const timespec bound{120, 0};
  sigtimedwait(&stop, nullptr, &bound);
  server.RevokeClassObjects();
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  _exit(0);
}
