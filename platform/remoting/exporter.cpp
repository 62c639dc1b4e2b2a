/*
 * Keeps the process-wide exporter state, opens the socket other processes connect to, and turns
 * object references into marshal data and back. Outgoing work follows one path: Connect gives the
 * connection, Writer encodes the request, Call waits, and the answer starts with an HRESULT.
 * Marshalling counts a reference under kMarshalData and writes endpoint, object and entry to the
 * stream; unmarshalling takes the entry directly when the endpoint is this process's own, and
 * otherwise sends kClaim to the owner and builds a proxy. The tables in S() change under S().mu,
 * while releases and calls into objects wait until it is unlocked.
 */
#include "platform/remoting/exporter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/apartment/activation.h"
#include "platform/apartment/apartment.h"
#include "platform/apartment/error_info.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/instance/instance.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/connection.h"
#include "platform/remoting/exporter_internal.h"
#include "platform/remoting/interface_desc.h"
#include "platform/remoting/param_values.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {

HRESULT Unavailable() { return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE); }

thread_local const ucred* t_caller = nullptr;

// Allocated on first use and never deleted, so detached threads and the exit handler can still
// reach the state while static objects are being destroyed.
State& S() {
  static State* s = new State;
  return *s;
}

// Counts connections per process, because one process may have several; RemovePeer cleans up only
// when the count is back at zero.
void AddPeer(pid_t pid) {
  std::lock_guard<std::mutex> lock(S().mu);
  ++S().peer_connections[pid];
}

// The last connection with `pid` closed: the process is gone, its
// references are given back.
void RemovePeer(pid_t pid) {
  // Filled under the lock and emptied after it: destroying an ExportedObject or calling LockServer
  // may run object code, which must not happen with S().mu held.
  std::vector<std::shared_ptr<ExportedObject>> drop;
  std::vector<State::ServerLock> locks;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (--S().peer_connections[pid] > 0) return;
    S().peer_connections.erase(pid);
    // The map is ordered by pid first and object id second, so the locks of one process lie
    // together, starting at {pid, 0}.
    for (auto it = S().server_locks.lower_bound({pid, 0});
         it != S().server_locks.end() && it->first.first == pid;) {
      locks.push_back(std::move(it->second));
      it = S().server_locks.erase(it);
    }
    // With refs {101: 2, 102: 1}, the end of process 101 leaves {102: 1} and the object stays
    // exported; without 102 the entry goes. References of marshal data are held under kMarshalData
    // and so outlive the process that has gone.
    for (auto it = S().exports.begin(); it != S().exports.end();) {
      it->second.refs.erase(pid);
      if (it->second.refs.empty()) {
        drop.push_back(std::move(it->second.object));
        it = S().exports.erase(it);
      } else {
        ++it;
      }
    }
  }
  drop.clear();  // releases in the home apartments, outside the lock
  // The locks the process took on servers and never gave back.
  for (State::ServerLock& held : locks) {
    // The ServerLock still owns the factory, so it is alive here even if its export was just
    // dropped. LockServer(FALSE) runs in the factory's home apartment, once per lock counted.
    com::RunInApartment(held.factory->home(), [&]() -> HRESULT {
      IUnknown* itf = nullptr;
      if (FAILED(held.factory->GetInterface(IID_IClassFactory, &itf))) return S_OK;
      for (long i = 0; i < held.count; ++i) static_cast<IClassFactory*>(itf)->LockServer(FALSE);
      return S_OK;
    });
  }
}

// Counts a successful LockServer of process `peer` on a class object.
void NoteServerLock(pid_t peer, const std::shared_ptr<ExportedObject>& factory, bool lock) {
  std::lock_guard<std::mutex> guard(S().mu);
  auto key = std::make_pair(peer, factory->oid());
  auto it = S().server_locks.find(key);
  // Two locks and one unlock leave a count of 1; the second unlock erases the entry. An unlock
  // without an entry changes nothing, so the count never goes below zero.
  if (lock) {
    State::ServerLock& held = S().server_locks[key];
    held.factory = factory;
    ++held.count;
  } else if (it != S().server_locks.end() && --it->second.count == 0) {
    S().server_locks.erase(it);
  }
}

// Returns an owning pointer, so the object stays alive for the caller even if another thread
// erases the export after the mutex is released. Null for an unknown id.
std::shared_ptr<ExportedObject> FindExport(std::uint64_t oid) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().exports.find(oid);
  return it == S().exports.end() ? nullptr : it->second.object;
}

bool IsOwnEndpoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(S().mu);
  for (const auto& e : S().own_endpoints)
    if (e == endpoint) return true;
  return false;
}

// A request to `endpoint` whose answer is a result only.
HRESULT Request(const std::string& endpoint, std::uint16_t type, const std::string& body) {
  std::shared_ptr<Connection> c;
  HRESULT hr = Connect(endpoint, &c);
  if (FAILED(hr)) return hr;
  std::string answer;
  // hr first holds the outcome of the transport, then is overwritten with the result the other
  // side put in its answer; an answer too short for one becomes BadData.
  hr = c->Call(type, body, &answer);
  if (FAILED(hr)) return hr;
  Reader r(answer.data(), answer.size());
  return r.Get(&hr) ? hr : BadData();
}

namespace {

// Whether this process listens at a socket below `dir` that is still the
// file it bound (under S().mu). A process that moves to another instance,
// as tests do, listens anew; references naming the old socket stay its own.
bool ListeningBelow(const std::string& dir) {
  struct stat st;
  // The added slash keeps a sibling directory from matching: /x/com2/p1.sock is not below /x/com.
  // Comparing device and inode notices a file that was deleted or replaced under the same name.
  return S().listen_fd >= 0 && S().endpoint.compare(0, dir.size() + 1, dir + "/") == 0 &&
         ::stat(S().endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_dev == S().listen_dev && st.st_ino == S().listen_ino;
}

}  // namespace

HRESULT EnsureListening(std::string* endpoint) {
  {
    // Every reference this process hands out names its endpoint: once it
    // listens, the runtime directory was walked (and found sound) when the
    // socket was bound, and a socket planted in its place is another file.
    std::lock_guard<std::mutex> lock(S().mu);
    if (ListeningBelow(InstanceRoot() + "/run/com")) {
      *endpoint = S().endpoint;
      return S_OK;
    }
  }
  std::string dir = ComDir();
  if (dir.empty()) return E_ACCESSDENIED;  // a link or a foreign directory: never listen there
  std::lock_guard<std::mutex> lock(S().mu);
  // Checked again because the mutex was free while ComDir ran, and another thread may have started
  // listening meanwhile.
  if (S().listen_fd >= 0) {
    if (ListeningBelow(dir)) {
      *endpoint = S().endpoint;
      return S_OK;
    }
    ::shutdown(S().listen_fd, SHUT_RDWR);  // ends its accept thread, which closes it
    // Cleared at once, so that a failure in the steps below leaves the state as not listening and
    // the next call starts over.
    S().listen_fd = -1;
  }
  std::random_device rd;
  char name[64];
  // Process 123 with the random value 0xbeef gets /p123-0000beef.sock.
  std::snprintf(name, sizeof name, "/p%d-%08x.sock", static_cast<int>(getpid()), rd());
  std::string path = dir + name;
  sockaddr_un a;
  if (!FillAddress(path, &a)) return E_INVALIDARG;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  ::unlink(path.c_str());
  // The mode is set before listen, so no client can connect while the file still has the
  // permissions bind gave it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return E_FAIL;
  }
  struct stat bound;
  if (::stat(path.c_str(), &bound) != 0) {
    ::close(fd);
    return E_FAIL;
  }
  // Stored only after every step has succeeded; device and inode are what ListeningBelow compares
  // later.
  S().listen_fd = fd;
  S().listen_dev = bound.st_dev;
  S().listen_ino = bound.st_ino;
  S().endpoint = path;
  // Earlier endpoints stay in the list, so IsOwnEndpoint still recognises references handed out
  // before the socket moved.
  S().own_endpoints.push_back(path);
  *endpoint = path;
  // The thread works on its own copy of fd, not on S().listen_fd, which may already name a newer
  // socket by the time this one is shut down.
  std::thread([fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        ::close(fd);
        return;
      }
      ServeConnection(std::make_shared<Connection>(client, false, std::string()));
    }
  }).detach();
  // The static initialiser registers the handler once, however often the process listens anew; the
  // handler looks up the endpoint at exit, so it removes the latest one.
  static const bool cleanup = [] {
    std::atexit([] {
      if (!S().endpoint.empty()) ::unlink(S().endpoint.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return S_OK;
}

HRESULT CreateRemote(const std::string& endpoint, REFCLSID clsid, REFIID iid, void** out,
                     bool class_object) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::shared_ptr<Connection> c;
  HRESULT hr = Connect(endpoint, &c);
  if (FAILED(hr)) return hr;
  Writer w;
  w.Put(clsid);
  w.Put(iid);
  std::string answer;
  hr = c->Call(class_object ? kGetClass : kCreate, w.buffer(), &answer);
  if (FAILED(hr)) return hr;
  Reader r(answer.data(), answer.size());
  // Three failures are told apart: the call did not get through, the answer is malformed, or the
  // server refused. Only after a success result does a reference follow in the answer.
  if (!r.Get(&hr)) return BadData();
  if (FAILED(hr)) return hr;
  // The server made the object (or found its class object) for `iid`.
  ConnectionRefs refs(c->peer().pid);
  // Spares a kQuery round trip for a counted reference, since the server has already produced the
  // object for this very interface.
  refs.TrustOffered();
  return refs.ReadRef(&r, iid, out);
}

namespace {

constexpr std::uint32_t kDataMagic = 0x444D525A;  // "ZRMD"
constexpr std::uint8_t kDataVersion = 1;

HRESULT StreamWrite(IStream* stream, const std::string& bytes) {
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  // A stream may report success after a partial write, which would leave a truncated reference
  // behind.
  return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

bool StreamRead(IStream* stream, void* out, ULONG n) {
  ULONG got = 0;
  // Read can succeed with fewer bytes at the end of a stream, so the count is checked as well.
  return SUCCEEDED(stream->Read(out, n, &got)) && got == n;
}

HRESULT MarshalForProcesses(IStream* stream, REFIID iid, IUnknown* object, DWORD flags) {
  std::shared_ptr<ExportedObject> exported;
  HRESULT hr = com::ExportForTransfer(object, iid, &exported);
  if (FAILED(hr)) return hr;
  std::string endpoint;
  // Must come before the lock below, because EnsureListening takes S().mu itself.
  hr = EnsureListening(&endpoint);
  if (FAILED(hr)) return hr;
  std::uint64_t entry;
  {
    // The counted reference and the entry that stands for it appear together under one lock, so no
    // other thread sees one without the other.
    std::lock_guard<std::mutex> lock(S().mu);
    ExportEntry& e = S().exports[exported->oid()];
    e.object = exported;
    ++e.refs[kMarshalData];
    entry = S().next_data++;
    S().data[entry] = {exported->oid(), flags};
  }
  Writer w;
  w.Put(kDataMagic);
  w.Put(kDataVersion);
  w.Put(static_cast<std::uint16_t>(endpoint.size()));
  w.Bytes(endpoint.data(), endpoint.size());
  w.Put(exported->oid());
  w.Put(entry);
  w.Put(iid);
  hr = StreamWrite(stream, w.buffer());
  // The entry was registered before the write; without this its reference would keep the object
  // exported although nobody received the data.
  if (FAILED(hr)) TakeData(entry, 0, true, nullptr);
  return hr;
}

struct DataRef {
  std::string endpoint;
  std::uint64_t oid = 0;
  std::uint64_t entry = 0;
  IID iid{};
};

// The rest of marshal data after the magic, checked.
HRESULT ReadDataRef(IStream* stream, DataRef* ref) {
  std::uint8_t version;
  std::uint16_t length;
  if (!StreamRead(stream, &version, 1) || !StreamRead(stream, &length, 2)) return STG_E_READFAULT;
  // The length is checked before the string is resized and must leave room for a terminator: with
  // a 108-byte sun_path, 1 to 107 are accepted.
  if (version != kDataVersion || length == 0 || length >= sizeof(sockaddr_un::sun_path))
    return RPC_E_INVALID_OBJREF;
  ref->endpoint.resize(length);
  // The order and sizes must match what MarshalForProcesses writes: endpoint, object id, entry,
  // IID.
  if (!StreamRead(stream, ref->endpoint.data(), length) || !StreamRead(stream, &ref->oid, 8) ||
      !StreamRead(stream, &ref->entry, 8) || !StreamRead(stream, &ref->iid, sizeof(IID)))
    return STG_E_READFAULT;
  return S_OK;
}

HRESULT DataRequest(const DataRef& ref, std::uint16_t type) {
  Writer w;
  w.Put(ref.entry);
  return Request(ref.endpoint, type, w.buffer());
}

HRESULT UnmarshalFromProcess(IStream* stream, REFIID iid, void** out) {
  DataRef ref;
  HRESULT hr = ReadDataRef(stream, &ref);
  if (FAILED(hr)) return hr;
  // Asking through a socket is needless for an object that lives here: the entry is taken directly
  // and the caller gets a real interface, not a proxy.
  if (IsOwnEndpoint(ref.endpoint)) {
    std::shared_ptr<ExportedObject> exported;
    hr = TakeData(ref.entry, 0, false, &exported);
    if (FAILED(hr)) return hr;
    return com::ObtainInterface(exported, iid, out);
  }
  hr = DataRequest(ref, kClaim);
  if (FAILED(hr)) return hr;
  // The claim gave this process one reference, which the proxy records. If QueryInterface fails
  // and nobody else uses the proxy, the Release below destroys it and gives that reference back.
  ProxyObject* proxy = ProxyFor(ref.endpoint, ref.oid, 1);
  hr = proxy->QueryInterface(iid, out);
  proxy->Release();
  return hr;
}

HRESULT ReleaseProcessData(IStream* stream) {
  DataRef ref;
  HRESULT hr = ReadDataRef(stream, &ref);
  if (FAILED(hr)) return hr;
  if (IsOwnEndpoint(ref.endpoint)) return TakeData(ref.entry, 0, true, nullptr);
  return DataRequest(ref, kDropData);
}

}  // namespace

void InstallMarshalHooks() {
  ProcessMarshalHooks hooks;
  hooks.magic = kDataMagic;
  // The upper bound of magic, version, length, endpoint, object id, entry and IID; with a 108-byte
  // sun_path that is 147 bytes.
  hooks.size_max = 4 + 1 + 2 + sizeof(sockaddr_un::sun_path) + 8 + 8 + sizeof(IID);
  hooks.marshal = &MarshalForProcesses;
  hooks.unmarshal = &UnmarshalFromProcess;
  hooks.release = &ReleaseProcessData;
  SetProcessMarshalHooks(std::move(hooks));
}

}  // namespace zyl::platform::remoting

bool zyl::platform::GetCallerIdentity(CallerIdentity* out) {
  const ucred* c = zyl::platform::remoting::t_caller;
  // Without a caller set on this thread the answer is false and *out is left untouched.
  if (!c || !out) return false;
  out->uid = c->uid;
  out->gid = c->gid;
  out->pid = c->pid;
  return true;
}

bool zyl::platform::GetProxyOwner(IUnknown* object, std::string* endpoint) {
  if (!object || !endpoint) return false;
  IUnknown* proxy = nullptr;
  // A proxy answers this IID itself with its ProxyObject, without asking the owner, which makes
  // the cast below valid; other objects refuse it and the result is false.
  if (FAILED(object->QueryInterface(zyl::platform::remoting::IID_RemoteProxy, reinterpret_cast<void**>(&proxy))) ||
      proxy == nullptr)
    return false;
  *endpoint = static_cast<zyl::platform::remoting::ProxyObject*>(proxy)->endpoint();
  proxy->Release();
  return true;
}

HRESULT zyl::platform::GetExporterEndpoint(std::string* path) {
  if (!path) return E_POINTER;
  // Asking for the path starts the listener if none is running.
  return zyl::platform::remoting::EnsureListening(path);
}
