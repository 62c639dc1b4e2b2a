// Scarrow: the discovery library, the client side of the agent Ostrig for
// every other program of the computer.
//
// Requests: every function activates the running agent (local server),
// makes one call on it and releases it; the calling thread must already be
// in a COM apartment. Answers are BSTRs that the caller frees with
// SysFreeString. Results are HRESULTs; the agent's are passed on unchanged.
//
// Records: enumerations and events hand the caller an untyped record that
// lives for the one callback and is read with the odi_get... getters.
//
// Commands: odi_sendCommand runs a command on a computer through the agents
// and waits for the reply on a channel of named objects that only the
// caller's user and the agent's user may open.
//
// Events: odi_advise / CODISink subscribe to the agent's discovery events,
// filtered in the subscriber's process and called back on COM's threads.
//
// Object types: CODIType publishes a provider's objects and registers types.
//
// Threads: every function may be called from any thread that is in a COM
// apartment; the library starts no thread and holds no lock across calls.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

#define SCARROW_API __attribute__((visibility("default")))

extern "C" {

// Computer callback: (context, record, computer name); object callback:
// (context, record, object name, data XML). Results are ignored.
using ODI_ENUM_COMPUTER_CALLBACK = HRESULT (*)(void* context, void* record, const WCHAR* computer);
using ODI_ENUM_OBJECT_CALLBACK = HRESULT (*)(void* context, void* record, const WCHAR* name, const WCHAR* data);
// Event callback: (context, record, event id, key): the key is the object's
// name for events 1 to 3, the computer's name for 4 to 9.
using ODI_EVENT_CALLBACK = HRESULT (*)(void* context, void* record, LONG event, const WCHAR* key);

// ---- Requests ----
SCARROW_API HRESULT odi_ostrigTalk(const WCHAR* caller, const WCHAR* command, BSTR* answer);
SCARROW_API HRESULT odi_getComputerList(const WCHAR* caller, const WCHAR* filter, BSTR* list);
SCARROW_API HRESULT odi_enumComputerList(const WCHAR* caller, const WCHAR* filter, ODI_ENUM_COMPUTER_CALLBACK callback,
                                         void* context);
SCARROW_API HRESULT odi_getComputerInfo(const WCHAR* caller, const WCHAR* computer, const WCHAR* key, BSTR* answer);
SCARROW_API HRESULT odi_resolveComputerIP(const WCHAR* caller, DWORD address, BSTR* name);
SCARROW_API HRESULT odi_resolveComputerName(const WCHAR* caller, const WCHAR* name, DWORD* address, DWORD* mask);
SCARROW_API HRESULT odi_getObjectList(const WCHAR* caller, const WCHAR* filter, BSTR* list);
SCARROW_API HRESULT odi_enumObjectList(const WCHAR* caller, const WCHAR* filter, ODI_ENUM_OBJECT_CALLBACK callback,
                                       void* context);
SCARROW_API HRESULT odi_getObjectInfo(const WCHAR* caller, LONG id, const WCHAR* request, BSTR* answer);
SCARROW_API HRESULT odi_getObjIDFromFQName(const WCHAR* caller, const WCHAR* fq_name, LONG* id);
SCARROW_API HRESULT odi_getObjectDataByFQName(const WCHAR* caller, const WCHAR* fq_name, BSTR* answer);
SCARROW_API HRESULT sendV60String(const WCHAR* data, const WCHAR* address);

// ---- Record getters ----
SCARROW_API const WCHAR* odi_getObjectName(void* record);
SCARROW_API const WCHAR* odi_getObjectType(void* record);
SCARROW_API const WCHAR* odi_getObjectComputer(void* record);
SCARROW_API const WCHAR* odi_getObjectFQName(void* record);
SCARROW_API const WCHAR* odi_getObjectState(void* record);
SCARROW_API const WCHAR* odi_getObjectData(void* record);
SCARROW_API LONG odi_getObjectID(void* record);
SCARROW_API bool odi_isOjectVisible(void* record);
SCARROW_API const WCHAR* odi_getComputerIP(void* record);
SCARROW_API const WCHAR* odi_getComputerMask(void* record);
SCARROW_API const WCHAR* odi_getComputerDomain(void* record);
SCARROW_API DWORD odi_getComputerSecMode(void* record);
SCARROW_API HRESULT odi_getComputerProperty(void* record, const WCHAR* name, BSTR* value);
SCARROW_API HRESULT odi_getObjectProperty(void* record, const WCHAR* name, BSTR* value);

// ---- Network adapter ----
SCARROW_API HRESULT odi_getNetworkAdapter(WCHAR* buffer, DWORD size);
SCARROW_API HRESULT odi_getNetworkAdapterList(BSTR* list);
SCARROW_API HRESULT odi_setNetworkAdapter(const WCHAR* mac);

// ---- Commands ----
SCARROW_API HRESULT odi_sendCommand(const WCHAR* caller, const WCHAR* host, const WCHAR* type, const WCHAR* body,
                                    DWORD timeout_ms, BSTR* result, LONG* executor_result);
SCARROW_API HRESULT odi_sendCommandX(const WCHAR* description, const WCHAR* body, BSTR* result,
                                     LONG* executor_result);

// ---- Events ----
SCARROW_API HRESULT odi_advise2(const WCHAR* sink_name, const WCHAR* filter, ODI_EVENT_CALLBACK callback,
                                void* context, uintptr_t* cookie);
SCARROW_API uintptr_t odi_advise(const WCHAR* sink_name, const WCHAR* filter, ODI_EVENT_CALLBACK callback);
SCARROW_API HRESULT odi_setSinkFilter(uintptr_t cookie, const WCHAR* filter);
SCARROW_API HRESULT odi_unadvise(uintptr_t cookie);

// ---- Object types ----
SCARROW_API void* odi_initType(const WCHAR* type, const WCHAR* server_id);
SCARROW_API HRESULT odi_releaseType(void* type);
SCARROW_API HRESULT odi_createObject(void* type, const WCHAR* name, const WCHAR* data, LONG* id);
SCARROW_API HRESULT odi_createObjectList(void* type, const WCHAR* list, LONG* count);
SCARROW_API HRESULT odi_updateObject(void* type, LONG id, const WCHAR* data);
SCARROW_API HRESULT odi_setNewState(void* type, LONG id, const WCHAR* state);
SCARROW_API HRESULT odi_removeObject(void* type, LONG id);
SCARROW_API HRESULT odi_registerType(const WCHAR* description);
SCARROW_API HRESULT odi_unregisterType(const WCHAR* type);

}  // extern "C"

// Requests with a caller id kept in the object. The two virtual operations
// are called by the enumerations; the class's own do nothing.
class SCARROW_API CODIRequest {
 public:
  explicit CODIRequest(const WCHAR* caller = nullptr);
  ~CODIRequest();
  CODIRequest(const CODIRequest& other);
  CODIRequest& operator=(const CODIRequest& other);

  virtual void onEnumObject(void* record, const WCHAR* name, const WCHAR* data);
  virtual void onEnumComputer(void* record, const WCHAR* computer);

  HRESULT ostrigTalk(WCHAR* command, WCHAR** answer);
  HRESULT getComputerList(const WCHAR* filter, WCHAR** list);
  HRESULT enumComputerList(const WCHAR* filter);
  HRESULT getComputerInfo(const WCHAR* computer, const WCHAR* key, WCHAR** answer);
  HRESULT resolveComputerIP(DWORD address, WCHAR** name);
  HRESULT resolveComputerName(const WCHAR* name, DWORD* address, DWORD* mask);
  HRESULT getObjectList(const WCHAR* filter, WCHAR** list);
  HRESULT enumObjectList(const WCHAR* filter);
  HRESULT getObjectInfo(LONG id, const WCHAR* request, WCHAR** answer);
  HRESULT getObjectProp(LONG id, const WCHAR* request, WCHAR** answer);
  HRESULT lookUpObject(const WCHAR* name, LONG* id);
  HRESULT setMyID(const WCHAR* id);

 private:
  BSTR m_callerId = nullptr;
};

// A subscription whose events reach the virtual handlers. The destructor
// unadvises a sink that is still advised, so the agent never calls into a
// freed object.
class SCARROW_API CODISink {
 public:
  CODISink();
  ~CODISink();
  CODISink(const CODISink& other);
  CODISink& operator=(const CODISink& other);

  virtual void onCreateObject(void* record, const WCHAR* name, const WCHAR* data);
  virtual void onUpdateObject(void* record, const WCHAR* name, const WCHAR* data);
  virtual void onRemoveObject(void* record, const WCHAR* name);
  virtual void onComputerStartup(void* record, const WCHAR* computer);
  virtual void onComputerShutdown(void* record, const WCHAR* computer);
  virtual void onComputerDisconnected(void* record, const WCHAR* computer);
  virtual void onComputerReconnected(void* record, const WCHAR* computer);
  virtual void onDiscoveryEvent(void* record, int event, const WCHAR* xml);
  virtual void onNetAdapterCable(void* record, bool connected);

  HRESULT advise(const WCHAR* name, const WCHAR* filter);
  HRESULT setFilter(const WCHAR* filter);
  HRESULT unadvise();
  uintptr_t cookie() const { return m_cookie; }

 private:
  static HRESULT Dispatch(void* context, void* record, LONG event, const WCHAR* key);

  BSTR m_text = nullptr;
  uintptr_t m_cookie = 0;
  uintptr_t m_reserved = 0;
};

// A provider of one object type: creates, updates and removes its objects
// through the agent; the static members write and delete type descriptions.
class SCARROW_API CODIType {
 public:
  explicit CODIType(const WCHAR* type = nullptr, const WCHAR* server_id = nullptr);
  ~CODIType();
  CODIType(const CODIType& other);
  CODIType& operator=(const CODIType& other);

  HRESULT setIdentity(const WCHAR* type, const WCHAR* server_id);
  HRESULT createObject(const WCHAR* name, const WCHAR* data, LONG* id);
  HRESULT createObjectList(const WCHAR* list, LONG* count);
  HRESULT updateObject(LONG id, const WCHAR* data);
  HRESULT setNewState(LONG id, const WCHAR* state);
  HRESULT removeObject(LONG id);
  static HRESULT registerType(const WCHAR* description);
  static HRESULT unregisterType(const WCHAR* type);

 private:
  HRESULT makeHeader(const WCHAR* event, const WCHAR* name, BSTR* header);
  static bool isValidObjData(const WCHAR* data);
  static bool isValidObjList(const WCHAR* list);
  HRESULT callerBlock(BSTR* block) const;

  bool m_initialised = false;
  BSTR m_text = nullptr;
  BSTR m_serverId = nullptr;
  BSTR m_type = nullptr;
};

// One command sent through the agents, waiting for its reply.
class SCARROW_API CODICommand {
 public:
  CODICommand() = default;
  ~CODICommand();
  CODICommand(const CODICommand&) = delete;
  CODICommand& operator=(const CODICommand&) = delete;

  HRESULT buildCommand(BSTR* unique_id, const WCHAR* caller, const WCHAR* host, const WCHAR* type,
                       const WCHAR* body, BSTR* command);
  HRESULT sendCommand(const WCHAR* caller, const WCHAR* host, const WCHAR* type, const WCHAR* body,
                      DWORD timeout_ms, BSTR* result, LONG* executor_result);
  HRESULT sendCommandX(const WCHAR* description, const WCHAR* body, BSTR* result, LONG* executor_result);
  HRESULT readSharedMem(const WCHAR* unique_id, BSTR* reply);
  // The unique id of the last command sent (null before any).
  const WCHAR* uniqueId() const { return m_uniqueId; }

 private:
  BSTR m_uniqueId = nullptr;
};
