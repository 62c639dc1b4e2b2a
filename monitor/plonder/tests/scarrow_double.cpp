// A stand-in for the discovery library's exports that the ping library
// binds, for the ping library's tests (never shipped). It keeps the
// discovery library's contract on this computer alone:
//  - odi_registerType writes the description under KnownTypes\<Name>, one
//    string value per child element; odi_unregisterType deletes the key;
//  - odi_sendCommand serves the command as an agent would on the target
//    computer: only a registered type that carries StayResident is served,
//    by the talkByBSTR of the library named in its DLL value; the answer and
//    the server's result come back through the outs; the last call is kept
//    for the test;
//  - odi_enumObjectList hands each object added by the test whose type
//    matches the filter's Type to the callback; odi_getObjectInfo answers an
//    object's property by name; the record getters read the record handed to
//    the callback.
#include <mutex>
#include <string>
#include <vector>

#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const WCHAR* kKnownTypes = u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes\\";

struct Object {
  std::u16string computer, type, mac, ip;
  LONG id;
};

struct Command {
  std::u16string caller, host, type, body;
  DWORD timeout_ms = 0;
};

std::mutex lock;
std::vector<Object> objects;
Command last_command;
HRESULT enumeration_failure = S_OK;

std::u16string Take(BSTR text) {
  std::u16string s(text != nullptr ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return s;
}

std::u16string Text(const WCHAR* text) { return text != nullptr ? text : u""; }

std::u16string ReadTypeValue(const std::u16string& type, const WCHAR* name) {
  WCHAR value[260] = {};
  DWORD size = sizeof value;
  const std::u16string key = kKnownTypes + type;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return {};
  return value;
}

}  // namespace

DOUBLE_EXPORT HRESULT odi_registerType(const WCHAR* description) {
  zyl::xml::xmlNode root;
  HRESULT hr = zyl::xml::xmlLoad(description, &root);
  if (FAILED(hr)) return hr;
  BSTR name = nullptr;
  zyl::xml::xmlGetChildText(root, u"Name", &name);
  const std::u16string type = Take(name);
  if (type.empty()) return E_INVALIDARG;
  const std::u16string key = kKnownTypes + type;
  for (LONG i = 0; i < zyl::xml::xmlGetChildCount(root); ++i) {
    zyl::xml::xmlNode child;
    if (zyl::xml::xmlGetChildAt(root, i, &child) != S_OK) break;
    BSTR child_name = nullptr, child_text = nullptr;
    zyl::xml::xmlGetNodeName(child, &child_name);
    zyl::xml::xmlGetText(child, &child_text);
    const std::u16string value_name = Take(child_name), value = Take(child_text);
    const LSTATUS status =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), value_name.c_str(), REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  }
  return S_OK;
}

DOUBLE_EXPORT HRESULT odi_unregisterType(const WCHAR* type) {
  const std::u16string key = kKnownTypes + Text(type);
  const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

DOUBLE_EXPORT HRESULT odi_sendCommand(const WCHAR* caller, const WCHAR* host, const WCHAR* type,
                                      const WCHAR* body, DWORD timeout_ms, BSTR* answer,
                                      LONG* executor_result) {
  {
    std::lock_guard<std::mutex> guard(lock);
    last_command = {Text(caller), Text(host), Text(type), Text(body), timeout_ms};
  }
  if (answer != nullptr) *answer = nullptr;
  const std::u16string library = ReadTypeValue(Text(type), u"DLL");
  if (library.empty() || ReadTypeValue(Text(type), u"StayResident").empty())
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);  // the agent serves no such type
  HMODULE server = LoadLibraryW(library.c_str());
  if (server == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  using TalkFn = HRESULT (*)(const WCHAR*, BSTR*);
  auto talk = reinterpret_cast<TalkFn>(GetProcAddress(server, "talkByBSTR"));
  HRESULT hr = S_OK;
  if (talk == nullptr) {
    hr = TYPE_E_DLLFUNCTIONNOTFOUND;
  } else {
    BSTR reply = nullptr;
    const HRESULT served = talk(body, &reply);
    if (executor_result != nullptr) *executor_result = served;
    if (answer != nullptr)
      *answer = reply;
    else
      SysFreeString(reply);
  }
  FreeLibrary(server);
  return hr;
}

DOUBLE_EXPORT HRESULT odi_enumObjectList(const WCHAR* caller, const WCHAR* filter,
                                         HRESULT (*callback)(void*, void*, const WCHAR*,
                                                             const WCHAR*),
                                         void* context) {
  (void)caller;
  std::u16string type;
  if (filter != nullptr) {
    zyl::xml::xmlNode root;
    const HRESULT hr = zyl::xml::xmlLoad(filter, &root);
    if (FAILED(hr)) return hr;
    BSTR text = nullptr;
    zyl::xml::xmlGetChildText(root, u"Type", &text);
    type = Take(text);
  }
  std::vector<Object> listed;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (FAILED(enumeration_failure)) return enumeration_failure;
    listed = objects;
  }
  for (Object& object : listed) {
    if (!type.empty() && object.type != type) continue;
    const std::u16string name = object.computer + u":" + object.type + u":Settings:1";
    callback(context, &object, name.c_str(), u"<Data><State>0</State></Data>");
  }
  return S_FALSE;
}

DOUBLE_EXPORT HRESULT odi_getObjectInfo(const WCHAR*, LONG id, const WCHAR* request, BSTR* answer) {
  if (answer == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock);
  for (const Object& object : objects) {
    if (object.id != id) continue;
    const std::u16string wanted = Text(request);
    const std::u16string* value = wanted == u"MAC"  ? &object.mac
                                  : wanted == u"IP" ? &object.ip
                                                    : nullptr;
    if (value == nullptr || value->empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *answer = SysAllocStringLen(value->data(), static_cast<UINT>(value->size()));
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

DOUBLE_EXPORT const WCHAR* odi_getObjectComputer(void* record) {
  return record != nullptr ? static_cast<Object*>(record)->computer.c_str() : u"";
}

DOUBLE_EXPORT LONG odi_getObjectID(void* record) {
  return record != nullptr ? static_cast<Object*>(record)->id : 0;
}

// ---- control of the test ----

DOUBLE_EXPORT void ScarrowDouble_Reset() {
  std::lock_guard<std::mutex> guard(lock);
  objects.clear();
  last_command = {};
  enumeration_failure = S_OK;
}

DOUBLE_EXPORT void ScarrowDouble_AddObject(const WCHAR* computer, const WCHAR* type, LONG id,
                                           const WCHAR* mac, const WCHAR* ip) {
  std::lock_guard<std::mutex> guard(lock);
  objects.push_back({Text(computer), Text(type), Text(mac), Text(ip), id});
}

DOUBLE_EXPORT void ScarrowDouble_FailEnumeration(HRESULT failure) {
  std::lock_guard<std::mutex> guard(lock);
  enumeration_failure = failure;
}

// Field 0 caller, 1 host, 2 type, 3 body of the last command (a new string),
// and its time-out.
DOUBLE_EXPORT BSTR ScarrowDouble_LastCommand(int field, DWORD* timeout_ms) {
  std::lock_guard<std::mutex> guard(lock);
  if (timeout_ms != nullptr) *timeout_ms = last_command.timeout_ms;
  const std::u16string* fields[] = {&last_command.caller, &last_command.host, &last_command.type,
                                    &last_command.body};
  if (field < 0 || field > 3) return nullptr;
  return SysAllocStringLen(fields[field]->data(), static_cast<UINT>(fields[field]->size()));
}
