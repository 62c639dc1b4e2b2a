#include "monitor/quarrin/project_manager.h"

#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/apartment/activation.h"
#include "platform/base/access_rights.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"

namespace quarrin {
namespace {

constexpr DWORD kPollMs = 50;
constexpr size_t kRequestChars = 1023;

template <class Interface>
HRESULT CreateProjectManager(DWORD context, REFIID iid, Interface** out) {
  return CoCreateInstance(CLSID_QvProjectOrganization, nullptr, context, iid,
                          reinterpret_cast<void**>(out));
}

}  // namespace

bool IsProjectManagerRunning() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kProjectManagerRunningEvent);
  if (event == nullptr) return false;
  const bool running = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return running;
}

HRESULT WaitForProjectManager(DWORD ms) {
  const ULONGLONG start = GetTickCount64();
  while (GetTickCount64() - start < ms) {
    if (IsProjectManagerRunning()) return S_OK;
    Sleep(kPollMs);
  }
  return E_FAIL;
}

bool StartProjectManager() {
  if (IsProjectManagerRunning()) return true;
  zyl::com::ComPtr<IQvProjectOrganization> manager;
  const HRESULT hr =
      CreateProjectManager(CLSCTX_LOCAL_SERVER, IID_IQvProjectOrganization, manager.out());
  if (FAILED(hr) || !manager) {
    TraceQuarrin().error(u"startProjectManager(): the project manager cannot be created. hr(0x%x)",
                         static_cast<unsigned>(hr));
    return false;
  }
  return SUCCEEDED(WaitForProjectManager(kProjectManagerStartWait));
}

HRESULT ConnectProjectManager(IQvProjectCommands** commands) {
  if (commands == nullptr) return E_POINTER;
  *commands = nullptr;
  HRESULT hr = CreateProjectManager(CLSCTX_LOCAL_SERVER, IID_IQvProjectCommands, commands);
  if (SUCCEEDED(hr)) return hr;
  StartProjectManager();
  return CreateProjectManager(CLSCTX_LOCAL_SERVER, IID_IQvProjectCommands, commands);
}

HRESULT ProjectManagerCommand(const WCHAR* command, BSTR* reply) {
  if (reply == nullptr) return E_POINTER;
  *reply = nullptr;
  zyl::com::ComPtr<IQvProjectCommands> manager;
  HRESULT hr = ConnectProjectManager(manager.out());
  if (FAILED(hr) || !manager) {
    TraceQuarrin().error(
        u"projectManagerCommand(%ls): the project manager is not reachable. hr(0x%x)",
        command != nullptr ? command : u"", static_cast<unsigned>(hr));
    *reply = SysAllocString(kProjectManagerNotRunning);
    return FAILED(hr) ? hr : E_POINTER;
  }
  BSTR text = SysAllocString(command != nullptr ? command : u"");
  hr = manager->Command(text, reply);
  SysFreeString(text);
  return hr;
}

bool IsProjectOpen() {
  zyl::com::ComPtr<IQvProjectCommands> manager;
  if (FAILED(CreateProjectManager(CLSCTX_LOCAL_SERVER, IID_IQvProjectCommands, manager.out())) ||
      !manager)
    return false;
  zyl::com::ComPtr<IUnknown> project;
  BSTR which = SysAllocString(u"this");
  const HRESULT hr = manager->Project(which, project.out());
  SysFreeString(which);
  if (FAILED(hr) || !project) return false;
  zyl::com::ComPtr<IQvProjectStorage> storage;
  if (FAILED(project->QueryInterface(IID_IQvProjectStorage, storage.out_void())) || !storage)
    return false;
  LONG state = 0;
  if (FAILED(storage->get_ProjectState(&state))) return false;
  return state >= 1 && state <= 3;
}

HRESULT CloseCurrentProject(const WCHAR* caller) {
  if (!IsProjectOpen()) return S_OK;
  WCHAR request[kRequestChars + 1] = {};
  const int n =
      _snwprintf(request, kRequestChars,
                 u"<CloseCurrentProject><Caller>%ls</Caller><ProcessID>%u</ProcessID>"
                 u"</CloseCurrentProject>",
                 caller != nullptr ? caller : u"", static_cast<unsigned>(GetCurrentProcessId()));
  if (n < 0 || static_cast<size_t>(n) >= kRequestChars) return E_OUTOFMEMORY;
  BSTR reply = nullptr;
  const HRESULT hr = ProjectManagerCommand(request, &reply);
  SysFreeString(reply);
  return hr;
}

HRESULT SetProjectActive(const WCHAR* dsn, const WCHAR* action) {
  zyl::com::ComPtr<IQvProjectOrganization> manager;
  HRESULT hr = CreateProjectManager(CLSCTX_ALL, IID_IQvProjectOrganization, manager.out());
  if (FAILED(hr) || !manager) {
    TraceProjectMenu().error(
        u"setProjectActive(%ls): the project manager cannot be created. hr(0x%x)",
        dsn != nullptr ? dsn : u"", static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_POINTER;
  }
  const bool activate = action != nullptr && namesEqual(action, u"Activate", true);
  BSTR name = SysAllocString(dsn != nullptr ? dsn : u"");
  hr = activate ? manager->Activate(name) : manager->Deactivate(name);
  SysFreeString(name);
  return hr;
}

}  // namespace quarrin
