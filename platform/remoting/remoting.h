// COM between the processes of one machine instance.
//
// Every process that hands an object to another process gets an object
// exporter: a listening Unix-domain socket in <RuntimeDir()>/com (the
// directory mode 0770, the socket 0660, so that only the instance's owner
// and group reach it), made when the first object reference for another
// process is written. An object reference names the exporter's socket and
// the object's export id; the receiving process makes a proxy (one identity
// per object, one interface proxy per interface, vtables of libffi closures
// built from type information, interface_desc.h) whose calls travel as
// frames of our own format (wire.h) to the owner, where they run in the
// object's home apartment as cross-apartment calls do (an STA object's calls
// on its thread while it pumps). Interface pointers passed either way
// become references to their owner; callbacks into the caller while a call
// runs are served (an STA caller pumps its COM calls while it waits).
//
// Lifetime: a reference handed to a process counts for that process; the
// owner keeps the object until the process gives its references back
// (when its proxy's last Release runs) or until its last connection with
// the process closes (it died). A process that passes on a proxy it holds
// sets one of its references of the owner aside for the reference first
// (asking the owner for one more when it holds only one), so that the
// object stays while the reference is on its way, whatever the sender
// releases meanwhile; the receiver takes it over (the owner drops it once
// it has its object back, another process has it moved to its own count).
// CoDisconnectObject cuts remote holders off too: their calls answer
// RPC_E_DISCONNECTED. Locks a process took with IClassFactory::LockServer
// through a proxy are given back for it when it dies.
//
// [out] and [in, out] values travel back whatever the callee's result, as
// they do on Windows: a failure may carry its reason in them (the stub
// starts [out] values zeroed, so a callee that fails without setting them
// sends nulls). The error object the callee left on its thread with a
// failure (SetErrorInfo) travels with the answer: the caller's thread gets
// a copy (GUID, source, description, help file and context), or none when
// the callee set none, as with the proxies between apartments. IDispatch's
// own methods travel too (interface_desc.h).
//
// Failures a caller sees: calls pending when the owner's connection closes
// answer RPC_E_DISCONNECTED at once; later calls (no connection can be made)
// answer HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE). Bad bytes from a
// peer: the call answers HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA), the
// connection is dropped, and a trace line goes to stderr.
//
// Local servers: CoRegisterClassObject with CLSCTX_LOCAL_SERVER (once
// resumed) publishes a registration file <RuntimeDir()>/com/class-{clsid}
// naming the exporter; CoCreateInstance(CLSCTX_LOCAL_SERVER) finds it
// (checked by connecting) or starts the LocalServer32 program with
// "-Embedding" (an argument vector; no shell) and waits up to 30 seconds
// for its registration. Clients of one class look and start one at a time
// (a file lock <RuntimeDir()>/com/activate-{clsid}), so that clients asking
// at the same moment start one server and all reach it.
// CoGetClassObject(CLSCTX_LOCAL_SERVER) gives the server's class object
// the same way (a single-use class is used up by it). The activator is
// installed when this library is loaded; EnableRemoting does it explicitly.
// A server started so ends when no client has been connected to it for ten
// seconds or its instance's directory is gone (server_lifetime.h). The
// server gets this process's standard error and no other descriptor.
//
// Threads: every function may be called on any thread in an apartment.
//
// Marshal data: once this layer is installed, CoMarshalInterface with
// MSHCTX_LOCAL writes data any process of the instance can unmarshal
// (exporter.h, InstallMarshalHooks); MSHCTX_INPROC stays in-process.
//
// Differences from Windows: IDispatch::GetTypeInfo through a
// process-crossing proxy answers E_NOTIMPL (type information does not cross
// processes; GetIDsOfNames and Invoke do). A reference in a request or
// answer whose connection breaks before the receiver took it keeps its
// object until the sender's (or, for the sender's own objects, the
// receiver's) connection with the owner ends. There is no
// pinging: a process that stays alive but never releases keeps its
// references, as with a live connection. Interfaces travel by type
// information or the built-in descriptions only; custom marshalling
// (IMarshal) of objects is not used across processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/base/unknown.h"

namespace zyl::platform {

struct CallerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// In a call that came from another process: the caller's identity as the
// kernel reported it (SO_PEERCRED); false outside such a call.
bool GetCallerIdentity(CallerIdentity* out);

// Whether `object` is a proxy of another process's object; if so, the
// endpoint of the owner's exporter (one per process: calls through every
// proxy of that process travel over one connection).
bool GetProxyOwner(IUnknown* object, std::string* endpoint);

// Installs the local-server activator and the class-registration listener
// (also done when the library is loaded).
void EnableRemoting();

// Runs `listener` each time this process's exporter has handed another
// process a reference that holds the server: an object made for that
// process's activation, one made by an IClassFactory::CreateInstance it
// called, or its IClassFactory::LockServer(TRUE). It runs on the exporter's
// thread, outside its locks, while the reference is held (the object is
// not given back before the listener returns). A local server that holds
// itself while it starts lets go there, so that its own in-process users
// never end it before the client that started it was served. Null removes it.
void SetClientServedListener(std::function<void()> listener);

// Waits until every call that came from another process has been
// answered: for a server program about to end (its last object may go
// inside a call whose answer is still on its way). False when `bound`
// passed first.
bool WaitForIncomingCalls(std::chrono::milliseconds bound);

// Once the process has begun to exit (returned from main or called exit),
// a thread whose reading of a connection from another process ends waits
// there until the process is gone: it does not run the connection's
// rundown, and its thread-exit cleanup does not race the unloading of the
// libraries. The reader threads that had ended before are joined by then
// (at most 1 s in all). For tests and diagnosis: how many threads wait so.
size_t ParkedReaderThreads();

// The path of this process's exporter socket, made on first use.
HRESULT GetExporterEndpoint(std::string* path);

}  // namespace zyl::platform
