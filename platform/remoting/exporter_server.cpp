// The server side: incoming calls and requests, their worker threads,
// and the connections to other processes' exporters.
#include "platform/remoting/exporter_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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
#include "platform/remoting/interface_desc.h"
#include "platform/remoting/param_values.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "platform/remoting/wire.h"

namespace zyl::platform::remoting {

// The answer to a call that sends no [out] values back.
std::string AnswerWithoutOuts(HRESULT hr) {
  Writer w;
  w.Put(hr);
  w.Put(static_cast<std::uint8_t>(0));
  return std::move(w.buffer());
}

// One parameter of a call on the server side.
struct ArgSlot {
  alignas(16) unsigned char value[32];
  std::vector<unsigned char> pointee;  // what a pointer or array points at
  void* pointer = nullptr;
  bool send_back = false;   // the caller's pointer was not null
  std::uint32_t count = 0;  // elements of an array
  bool decoded = false;     // holds values to free
};

// Whether parameter `i` receives the count an array was filled with.
bool IsLengthTarget(const WireMethod& m, size_t i) {
  for (const WireParam& p : m.params)
    if (p.type.kind == WireKind::kArray && p.type.length_param == static_cast<int>(i)) return true;
  return false;
}

void FreeArgs(const WireMethod& m, std::vector<ArgSlot>& slots) {
  for (size_t i = 0; i < slots.size(); ++i) {
    const WireParam& p = m.params[i];
    ArgSlot& s = slots[i];
    if (!s.decoded) continue;
    if (p.type.kind == WireKind::kArray) FreeArray(*p.type.pointee, s.pointer, s.count);
    else if (p.type.kind == WireKind::kPointer) FreeValue(*p.type.pointee, s.pointer);
    else FreeValue(p.type, s.value);
    s.decoded = false;
  }
}

// Reads the [in] values of a call into `slots` and makes room for the
// [out] ones.
HRESULT DecodeArgs(const WireMethod& m, Reader* r, RefCodec* refs, std::vector<ArgSlot>& slots,
                   std::vector<void*>& argv) {
  const size_t n = m.params.size();
  auto iid_of = [&](const WireType& t, size_t done) -> const IID* {
    if (t.kind != WireKind::kInterfaceIidIs || t.iid_param < 0 ||
        static_cast<size_t>(t.iid_param) >= done || !slots[t.iid_param].pointer)
      return nullptr;
    return static_cast<const IID*>(slots[t.iid_param].pointer);
  };
  for (size_t i = 0; i < n; ++i) {
    const WireParam& p = m.params[i];
    ArgSlot& s = slots[i];
    std::memset(s.value, 0, sizeof s.value);
    argv[i + 1] = s.value;
    HRESULT hr = S_OK;
    if (p.type.kind == WireKind::kArray) {
      argv[i + 1] = &s.pointer;
      const size_t size = ValueSize(*p.type.pointee);
      if (p.in) {
        Reader peek = *r;
        std::uint32_t count;
        if (!peek.Get(&count) || static_cast<std::uint64_t>(count) * size > kMaxArrayBytes ||
            count > peek.left())
          return BadData();
        s.pointee.assign(std::max<size_t>(count * size, 1), 0);
        s.pointer = s.pointee.data();
        hr = DecodeArray(r, refs, *p.type.pointee, s.pointer, count, &s.count);
        if (FAILED(hr)) return hr;
        s.decoded = true;
        continue;
      }
      std::uint8_t present;
      if (!r->Get(&present) || present > 1) return BadData();
      s.send_back = present;  // room is made once the count is known
      continue;
    }
    if (p.type.kind != WireKind::kPointer) {
      hr = DecodeValue(r, refs, p.type, s.value, nullptr);
      if (FAILED(hr)) return hr;
      s.decoded = true;
      continue;
    }
    std::uint8_t present;
    if (!r->Get(&present) || present > 1) return BadData();
    // The count a partly filled array comes with always has a place, as
    // callees of enumerators expect.
    if (!present && !IsLengthTarget(m, i)) continue;  // a null pointer stays null
    s.send_back = present;
    s.pointee.assign(std::max<size_t>(ValueSize(*p.type.pointee), 16), 0);
    s.pointer = s.pointee.data();
    std::memcpy(s.value, &s.pointer, sizeof s.pointer);
    s.decoded = true;
    if (p.in) {
      hr = DecodeValue(r, refs, *p.type.pointee, s.pointer, iid_of(*p.type.pointee, i));
      if (FAILED(hr)) {
        s.decoded = false;
        return hr;
      }
    }
  }
  if (r->left() != 0) return BadData();
  // Arrays against their counts.
  for (size_t i = 0; i < n; ++i) {
    const WireParam& p = m.params[i];
    if (p.type.kind != WireKind::kArray) continue;
    ArgSlot& s = slots[i];
    std::uint32_t count;
    std::memcpy(&count, slots[static_cast<size_t>(p.type.size_param)].value, sizeof count);
    if (p.in) {
      if (count != s.count) return BadData();
      continue;
    }
    if (!s.send_back) continue;
    const size_t size = ValueSize(*p.type.pointee);
    if (static_cast<std::uint64_t>(count) * size > kMaxArrayBytes) return E_OUTOFMEMORY;
    s.pointee.assign(std::max<size_t>(count * size, 1), 0);
    s.pointer = s.pointee.data();
    s.count = count;
    s.decoded = true;
  }
  return S_OK;
}

// Writes the [out] values after the call (and frees every argument).
HRESULT EncodeOuts(const WireMethod& m, Writer* out, RefCodec* refs, std::vector<ArgSlot>& slots) {
  const size_t n = m.params.size();
  for (size_t i = 0; i < n; ++i) {
    const WireParam& p = m.params[i];
    if (p.type.kind == WireKind::kPointer && p.out && slots[i].pointer && p.type.pointee->prepare)
      p.type.pointee->prepare(slots[i].pointer);
  }
  HRESULT step = S_OK;
  for (size_t i = 0; i < n && SUCCEEDED(step); ++i) {
    const WireParam& p = m.params[i];
    ArgSlot& s = slots[i];
    if (!p.out || !s.send_back) continue;
    const WireType& t = *p.type.pointee;
    if (p.type.kind == WireKind::kArray) {
      std::uint32_t filled = s.count;
      if (p.type.length_param >= 0) {
        auto* length = static_cast<std::uint32_t*>(slots[static_cast<size_t>(p.type.length_param)].pointer);
        if (*length > s.count) *length = s.count;  // never more than there is room for
        filled = *length;
      }
      step = EncodeArray(out, refs, t, s.pointer, filled);
    } else if (t.kind == WireKind::kDispParams) {
      step = EncodeDispParamsBack(out, refs, static_cast<const DISPPARAMS*>(s.pointer));
    } else {
      const IID* iid = nullptr;
      if (t.kind == WireKind::kInterfaceIidIs && t.iid_param >= 0)
        iid = static_cast<const IID*>(slots[static_cast<size_t>(t.iid_param)].pointer);
      step = EncodeValue(out, refs, t, s.pointer, iid);
    }
  }
  FreeArgs(m, slots);
  return step;
}

// Reads the [in] values of a call that will not run and frees them at once,
// which releases the references they carry; false for undecodable input.
bool DiscardArgs(const std::shared_ptr<Connection>& c, const WireMethod& m, Reader* r) {
  ConnectionRefs refs(c->peer().pid);
  const size_t n = m.params.size();
  std::vector<ArgSlot> slots(n);
  std::vector<void*> argv(n + 1);
  const HRESULT step = DecodeArgs(m, r, &refs, slots, argv);
  FreeArgs(m, slots);
  return step != BadData();
}

constexpr std::uint32_t kCreateInstanceSlot = 3;  // IClassFactory::CreateInstance
constexpr std::uint32_t kLockServerSlot = 4;       // IClassFactory::LockServer

// The export a call frame's body is for, or null.
std::shared_ptr<ExportedObject> ExportOfCall(const std::string& body) {
  std::uint64_t oid;
  Reader r(body.data(), body.size());
  return r.Get(&oid) ? FindExport(oid) : nullptr;
}

// Runs one call on `exported` (the export of its object, looked up when
// the call was read; null when there was none); gives the answer body, or
// false for undecodable input.
bool RunCall(const std::shared_ptr<Connection>& c, Reader* r, std::shared_ptr<ExportedObject> exported,
             std::string* answer) {
  std::uint64_t oid;
  IID iid;
  std::uint32_t slot;
  if (!r->Get(&oid) || !r->Get(&iid) || !r->Get(&slot)) return false;
  const WireInterface* desc = WireInterfaceFor(iid, Entries());
  const bool known_method =
      desc && slot >= 3 && slot < desc->methods.size() && desc->methods[slot]->supported;
  if (!exported || !known_method) {
    // The references that the caller handed over with its arguments are
    // given back, as a call that ran would have: else the caller's objects
    // stay held for this connection's whole life.
    if (known_method && !DiscardArgs(c, *desc->methods[slot], r)) return false;
    *answer = AnswerWithoutOuts(!exported ? RPC_E_DISCONNECTED
                                : !desc   ? E_NOINTERFACE
                                          : RPC_E_INVALID_OBJECT);
    return true;  // a well-formed call of something not there
  }
  const WireMethod& m = *desc->methods[slot];
  bool decoded = true;
  HRESULT hr = com::RunInApartment(exported->home(), [&]() -> HRESULT {
    if (!exported->EnterCall()) {
      decoded = DiscardArgs(c, m, r);
      return RPC_E_DISCONNECTED;
    }
    ConnectionRefs refs(c->peer().pid);
    const size_t n = m.params.size();
    std::vector<ArgSlot> slots(n);
    std::vector<void*> argv(n + 1);
    HRESULT step = DecodeArgs(m, r, &refs, slots, argv);
    if (FAILED(step)) {
      // Bytes that do not fit the description drop the connection; a value
      // that could not be taken up (a reference to a process that is gone)
      // fails only the call.
      decoded = step != BadData();
      FreeArgs(m, slots);
      exported->LeaveCall();
      return step;
    }
    IUnknown* itf = nullptr;
    HRESULT result = exported->GetInterface(iid, &itf);
    IErrorInfo* error = nullptr;
    if (SUCCEEDED(result)) {
      argv[0] = &itf;
      void* fn = (*reinterpret_cast<void***>(itf))[slot];
      ffi_arg rc = 0;
      const ucred* outer = t_caller;  // calls may nest on an STA's thread
      t_caller = &c->peer();
      // The thread's own error object (an STA may be inside a call of its
      // own) is kept aside: only what the callee sets travels.
      IErrorInfo* kept = nullptr;
      GetErrorInfo(0, &kept);
      ffi_call(const_cast<ffi_cif*>(&m.cif), FFI_FN(fn), &rc, argv.data());
      t_caller = outer;
      result = m.result == &ffi_type_void ? S_OK : static_cast<HRESULT>(rc);
      if (m.result != &ffi_type_void && FAILED(result)) GetErrorInfo(0, &error);
      SetErrorInfo(0, kept);
      if (kept) kept->Release();
      if (iid == IID_IClassFactory && slot == kLockServerSlot && SUCCEEDED(result)) {
        BOOL lock = FALSE;
        std::memcpy(&lock, slots[0].value, sizeof lock);
        NoteServerLock(c->peer().pid, exported, lock != FALSE);
        if (lock != FALSE && c->peer().pid != getpid()) NoteClientServed();
      }
      // The made object is held by the [out] slot until it is exported.
      if (iid == IID_IClassFactory && slot == kCreateInstanceSlot && SUCCEEDED(result) &&
          c->peer().pid != getpid())
        NoteClientServed();
    }
    // [out] values travel back whatever the result (the slots started
    // zeroed, so a callee that failed without touching them sends nulls).
    Writer out;
    out.Put(result);
    out.Put(static_cast<std::uint8_t>(kOutValues | (error ? kErrorInfo : 0)));
    step = EncodeOuts(m, &out, &refs, slots);
    if (error) {
      if (SUCCEEDED(step)) step = WriteErrorInfo(&out, error);
      error->Release();
    }
    exported->LeaveCall();
    // An [out] value that cannot travel fails the call (and the references
    // written before it go back).
    if (FAILED(step)) refs.Unwrite();
    *answer = FAILED(step) ? AnswerWithoutOuts(step) : std::move(out.buffer());
    return S_OK;
  });
  if (!decoded) return false;
  if (answer->empty()) *answer = AnswerWithoutOuts(hr);  // the call did not run
  return true;
}

// Uses a marshal-data entry: for an unmarshal (`release` false) one
// reference for process `claimer` (0: this process, which gets the export
// through *object); for a release, the entry goes. A NORMAL entry is used up
// by either.
HRESULT TakeData(std::uint64_t entry, pid_t claimer, bool release,
                 std::shared_ptr<ExportedObject>* object) {
  std::shared_ptr<ExportedObject> drop;
  std::lock_guard<std::mutex> lock(S().mu);
  auto it = S().data.find(entry);
  if (it == S().data.end()) return CO_E_OBJNOTCONNECTED;
  auto e = S().exports.find(it->second.oid);
  if (e == S().exports.end() || e->second.object->disconnected()) {
    S().data.erase(it);
    return CO_E_OBJNOTCONNECTED;
  }
  if (object) *object = e->second.object;
  if (!release && claimer != 0) ++e->second.refs[claimer];
  bool used_up = release || (it->second.flags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK)) == 0;
  if (used_up) {
    S().data.erase(it);
    auto held = e->second.refs.find(kMarshalData);
    if (held != e->second.refs.end() && --held->second == 0) e->second.refs.erase(held);
    if (e->second.refs.empty()) {
      drop = std::move(e->second.object);  // released after the lock (declared first)
      S().exports.erase(e);
    }
  }
  return S_OK;
}

// `target`: for a call, the export of its object (see RunCall). With
// `hold` the answer is kept back to go with later ones (Connection::Hold).
bool HandleRequest(const std::shared_ptr<Connection>& c, const FrameHeader& h, const std::string& body,
                   std::shared_ptr<ExportedObject> target, bool hold = false) {
  Reader r(body.data(), body.size());
  std::string answer;
  std::uint16_t type = h.type;
  pid_t peer = c->peer().pid;
  switch (type) {
    case kCall:
      if (!RunCall(c, &r, std::move(target), &answer)) return false;
      break;
    case kQuery: {
      std::uint64_t oid;
      IID iid;
      if (!r.Get(&oid) || !r.Get(&iid) || r.left()) return false;
      std::shared_ptr<ExportedObject> exported = FindExport(oid);
      HRESULT hr = RPC_E_DISCONNECTED;
      if (exported) {
        hr = WireInterfaceFor(iid, Entries()) ? S_OK : E_NOINTERFACE;
        if (SUCCEEDED(hr))
          hr = com::RunInApartment(exported->home(), [&]() -> HRESULT {
            IUnknown* itf = nullptr;
            return exported->GetInterface(iid, &itf);
          });
      }
      Writer w;
      w.Put(hr);
      answer = std::move(w.buffer());
      break;
    }
    case kAddRef:
    case kRelease: {
      std::uint64_t oid, count;
      if (!r.Get(&oid) || !r.Get(&count) || r.left()) return false;
      if (type == kRelease) {
        DropRefs(oid, peer, count);
        return true;
      }
      HRESULT hr = S_OK;
      {
        std::lock_guard<std::mutex> lock(S().mu);
        auto it = S().exports.find(oid);
        if (it == S().exports.end()) hr = RPC_E_DISCONNECTED;
        else it->second.refs[peer] += count;
      }
      Writer w;
      w.Put(hr);
      answer = std::move(w.buffer());
      break;
    }
    case kMoveRef: {
      std::uint64_t oid;
      std::int32_t from;
      if (!r.Get(&oid) || !r.Get(&from) || r.left()) return false;
      HRESULT hr = S_OK;
      {
        std::lock_guard<std::mutex> lock(S().mu);
        auto it = S().exports.find(oid);
        if (it == S().exports.end()) {
          hr = RPC_E_DISCONNECTED;
        } else {
          ++it->second.refs[peer];
          // The reference the sender set aside (none when the sender has
          // gone meanwhile, and its references with it).
          auto held = it->second.refs.find(static_cast<pid_t>(from));
          if (from > 0 && from != peer && held != it->second.refs.end() && --held->second == 0)
            it->second.refs.erase(held);
        }
      }
      Writer w;
      w.Put(hr);
      answer = std::move(w.buffer());
      break;
    }
    case kCreate:
    case kGetClass: {
      CLSID clsid;
      IID iid;
      if (!r.Get(&clsid) || !r.Get(&iid) || r.left()) return false;
      std::shared_ptr<ExportedObject> made;
      HRESULT hr = type == kCreate ? com::CreateFromLocalClass(clsid, iid, &made)
                                   : com::ClassObjectOfLocalClass(clsid, iid, &made);
      Writer w;
      w.Put(hr);
      if (SUCCEEDED(hr)) WriteOwnRef(&w, made, peer);
      // The export holds the object made for the other process.
      if (SUCCEEDED(hr) && type == kCreate && peer != getpid()) NoteClientServed();
      answer = std::move(w.buffer());
      break;
    }
    case kClaim:
    case kDropData: {
      std::uint64_t entry;
      if (!r.Get(&entry) || r.left()) return false;
      Writer w;
      w.Put(TakeData(entry, type == kClaim ? peer : 0, type == kDropData, nullptr));
      answer = std::move(w.buffer());
      break;
    }
    default:
      return false;
  }
  // An answer that cannot be written: the peer has gone (it may die in the
  // middle of a call), which is no fault of its request.
  if (hold) c->Hold(static_cast<std::uint16_t>(type | kAnswer), h.call_id, answer);
  else if (!c->Send(static_cast<std::uint16_t>(type | kAnswer), h.call_id, answer)) c->Fail();
  return true;
}

// Threads for incoming calls. The thread that reads a call from a
// connection runs it itself (no hand-off on the way of a short call); a
// call that runs longer than kTakeOver gives the reading of its connection
// to another thread (a call may wait for calls back or for another call of
// the same peer, so calls never queue behind each other for longer). Idle
// threads stay for later work; one is made when none is idle.
//
// A call into the multithreaded apartment read while more bytes already
// wait on its connection (calls of other threads of the peer) is handed to
// another thread, and the reader reads on, so that the peer's calls run
// side by side, at most kSideCallsPerConnection of one connection and
// kSideCalls of all (past that, one after another as above). The last call
// of such a burst the reader runs itself. Only the calls of a connection
// whose calls take kWorthHanding or longer on average are handed on: waking
// another thread costs about that much, so shorter calls are quicker one
// after another on the reader. The answers of short calls read from the
// socket together are written together: the reader holds each back while
// the next call has been read already, and writes what it holds before it
// waits for more bytes, before a call that may take long, and when a call
// that took long had the reading handed on. What keeps its order:
// - the calls of one thread of the peer: it sends its next call only once
//   it has the answer to the last (calls on the wire at the same time come
//   from different threads, or are nested in a call that waits for them);
// - releases (the only requests without an answer): run by the reader, in
//   the order read; the object of a call is looked up before the next frame
//   is read, so a release read after a call leaves the object to that call
//   until it ends;
// - calls into a single-threaded apartment: never handed on early; each is
//   delivered through its apartment's queue, one at a time, in the order
//   read.
constexpr std::chrono::milliseconds kTakeOver{1};
constexpr std::chrono::microseconds kWorthHanding{100};
constexpr int kSideCallsPerConnection = 16;
constexpr int kSideCalls = 64;

// The reading of one incoming connection, passed between threads.
struct Reading {
  explicit Reading(std::shared_ptr<Connection> connection) : c(std::move(connection)) {}
  const std::shared_ptr<Connection> c;
  std::chrono::steady_clock::time_point since;  // the running call began; guarded by W().mu
  std::uint64_t turn = 0;  // counts hand-overs: which thread reads; guarded by W().mu
  int side_calls = 0;      // its calls handed to other threads, running; guarded by W().mu
  // How long its calls into the multithreaded apartment take, a running
  // average in nanoseconds; written under W().mu, read without it (the
  // reader asks it before it looks at the socket).
  std::atomic<std::int64_t> typical{0};
  void Took(std::chrono::nanoseconds d) {
    const std::int64_t was = typical.load(std::memory_order_relaxed);
    typical.store(was + (d.count() - was) / 4, std::memory_order_relaxed);
  }
  bool WorthHanding() const {
    return typical.load(std::memory_order_relaxed) >=
           std::chrono::nanoseconds(kWorthHanding).count();
  }
};

struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  int running = 0;  // incoming calls not yet answered
  int side_calls = 0;  // of them, those handed to other threads by their reader
  std::condition_variable calls_done;
  // Readings whose thread runs a call now, watched by one thread for calls
  // that outlast kTakeOver. The watcher sleeps on a timer that is armed
  // while a call runs, for the earliest take-over: short calls never wake
  // it (arming and disarming the timer is all they cost).
  std::set<std::shared_ptr<Reading>> busy;
  bool watching = false;
  int watch_timer = -1;  // a timerfd on the monotonic clock
  bool armed = false;    // watch_timer runs, for `armed_for`
  std::chrono::steady_clock::time_point armed_for;
};
Workers& W() {
  static Workers* w = new Workers;
  return *w;
}

void WorkerLoop() {
  std::unique_lock<std::mutex> lock(W().mu);
  for (;;) {
    ++W().idle;
    W().cv.wait(lock, [] { return !W().jobs.empty(); });
    --W().idle;
    std::function<void()> job = std::move(W().jobs.front());
    W().jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

// With W().mu held.
void SubmitLocked(std::function<void()> job) {
  W().jobs.push_back(std::move(job));
  if (static_cast<int>(W().jobs.size()) <= W().idle) {
    W().cv.notify_one();
  } else {
    std::thread(WorkerLoop).detach();
  }
}

void ReadCalls(std::shared_ptr<Reading> r, std::uint64_t turn);

// The reader threads of incoming connections and the process's exit.
//
// The threads that run other processes' calls hold whatever per-thread
// state the code those calls reach leaves behind; a library frees it when
// the thread ends, through a thread-specific key. During exit the process
// unloads its libraries, and a library that deletes its key on the way
// (the XML library does) can no longer free the state of a thread that
// ends after that: the state is lost, and the thread's end would also run
// the connection's rundown (releases of the peer's references, object
// destructors) while the process tears its statics down. So, from the
// moment the process begins to exit (an exit handler, run before the
// libraries are unloaded):
//   - a thread whose reading of a connection ends goes no further: it
//     waits there until the process is gone (Park);
//   - the dedicated reader threads that had already ended their reading
//     are joined, within kExitJoin in all, so that their thread-exit
//     cleanup is over before any library goes.
// Readers are joinable for this; a reader that has ended is joined by the
// next reader to start or end.
// Threads: any. mu_ guards the registry; it is never held while joining
// or while a reader runs calls.
class ReaderThreads {
 public:
  static ReaderThreads& Get() {
    // Never destroyed: readers may still use it while the process exits.
    static ReaderThreads* readers = [] {
      auto* made = new ReaderThreads;
      pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); }, [] { Get().ResetInChild(); });
      return made;
    }();
    return *readers;
  }

  // Starts the reader of `r`: 0, or the error that kept the thread from
  // being made.
  int Start(std::shared_ptr<Reading> r) {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked();
    if (owner_.load() != getpid()) {
      owner_.store(getpid());
      std::atexit([] { Get().BeginExit(); });
    }
    auto* start = new std::shared_ptr<Reading>(std::move(r));
    pthread_t id;
    // The new thread takes mu_ before it registers its end: its entry is
    // in the list by then.
    const int error = pthread_create(&id, nullptr, &ReaderThreads::Run, start);
    if (error != 0) {
      delete start;
      return error;
    }
    threads_.push_back({id, false});
    return 0;
  }

  // Called by a thread whose reading of a connection has ended, before the
  // connection's rundown: returns at once unless the process has begun to
  // exit; then never.
  void PassOrPark() {
    std::unique_lock<std::mutex> lock(mu_);
    ParkIfExitingLocked(lock);
  }

  size_t Parked() {
    std::lock_guard<std::mutex> lock(mu_);
    return parked_;
  }

 private:
  static constexpr std::chrono::milliseconds kExitJoin{1000};
  struct Entry {
    pthread_t id;
    bool ended;
  };

  static void* Run(void* arg) {
    {
      std::unique_ptr<std::shared_ptr<Reading>> start(static_cast<std::shared_ptr<Reading>*>(arg));
      ReadCalls(std::move(*start), 0);
    }
    Get().Ended(pthread_self());
    return nullptr;
  }

  void ParkIfExitingLocked(std::unique_lock<std::mutex>& lock) {
    if (!exiting_) return;
    ++parked_;
    // No bound: the process is exiting, and its end ends this thread.
    for (;;) never_.wait(lock);
  }

  void Ended(pthread_t self) {
    std::unique_lock<std::mutex> lock(mu_);
    ParkIfExitingLocked(lock);
    for (Entry& e : threads_)
      if (pthread_equal(e.id, self)) e.ended = true;
    ReapLocked();
  }

  // Joins the readers that have ended and are gone. With mu_ held.
  void ReapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended && pthread_tryjoin_np(it->id, nullptr) == 0) {
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After fork only the forking thread exists: no reader, no exit handler
  // of this process yet (the parent's copy does nothing here).
  void ResetInChild() {
    new (&mu_) std::mutex;
    new (&never_) std::condition_variable;
    threads_.clear();
    exiting_ = false;
    parked_ = 0;
  }

  void BeginExit() {
    if (owner_.load() != getpid()) return;
    std::vector<pthread_t> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      exiting_ = true;
      for (const Entry& e : threads_)
        if (e.ended) ended.push_back(e.id);
      threads_.clear();
    }
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kExitJoin.count() / 1000;
    until.tv_nsec += (kExitJoin.count() % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000;
    }
    for (pthread_t id : ended) {
      if (pthread_timedjoin_np(id, nullptr, &until) != 0) {
        TraceRemoting("an ended reader thread was still running at the process exit", 0);
        pthread_detach(id);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable never_;  // parked threads wait on it; never notified
  std::list<Entry> threads_;       // guarded by mu_
  bool exiting_ = false;           // guarded by mu_
  size_t parked_ = 0;              // guarded by mu_
  std::atomic<pid_t> owner_{0};    // the process whose exit handler is registered
};


// With W().mu held: the watch timer runs for `at` or earlier.
void ArmWatchLocked(std::chrono::steady_clock::time_point at) {
  Workers& w = W();
  if (w.armed && w.armed_for <= at) return;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(since_epoch % 1000000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 would disarm
  if (timerfd_settime(w.watch_timer, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    TraceRemoting("the watch timer could not be armed", errno);
    return;
  }
  w.armed = true;
  w.armed_for = at;
}

// With W().mu held: no call runs, the watcher may sleep on.
void DisarmWatchLocked() {
  Workers& w = W();
  if (!w.armed) return;
  const itimerspec off{};
  timerfd_settime(w.watch_timer, 0, &off, nullptr);
  w.armed = false;
}

void WatchLongCalls() {
  for (;;) {
    // No bound: the timer runs while a call does.
    std::uint64_t expirations = 0;
    const ssize_t got = ::read(W().watch_timer, &expirations, sizeof expirations);
    if (got < 0 && errno != EINTR && errno != EAGAIN) {
      TraceRemoting("the watch timer could not be read", errno);
      return;
    }
    std::lock_guard<std::mutex> lock(W().mu);
    W().armed = false;
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
    for (auto it = W().busy.begin(); it != W().busy.end();) {
      if (now - (*it)->since < kTakeOver) {
        next = std::min(next, (*it)->since + kTakeOver);
        ++it;
        continue;
      }
      std::shared_ptr<Reading> r = *it;
      it = W().busy.erase(it);
      std::uint64_t turn = ++r->turn;
      SubmitLocked([r, turn] { ReadCalls(r, turn); });
    }
    if (next != std::chrono::steady_clock::time_point::max()) ArmWatchLocked(next);
  }
}

// Runs a request and answers it; a request that does not decode drops
// the connection. How long it took.
std::chrono::nanoseconds RunRequest(const std::shared_ptr<Connection>& c, const FrameHeader& h,
                                    const std::string& body, std::shared_ptr<ExportedObject> target,
                                    bool hold = false) {
  const auto start = std::chrono::steady_clock::now();
  if (!HandleRequest(c, h, body, std::move(target), hold)) {
    TraceRemoting("bad request dropped the connection", static_cast<int>(c->peer().pid));
    c->Fail();
  }
  return std::chrono::steady_clock::now() - start;
}

// Reads and runs the calls of one incoming connection until the connection
// ends or a long call hands the reading on. `turn`: the hand-over that made
// this thread the reader. The Reading is in W().busy only while its
// present reader runs a call.
void ReadCalls(std::shared_ptr<Reading> r, std::uint64_t turn) {
  const std::shared_ptr<Connection>& c = r->c;
  FrameHeader h;
  std::string body;
  for (;;) {
    // The answers held back go before the reader may wait for more bytes.
    if (!c->HasReadFrame() && !c->FlushHeld()) break;
    if (!c->ReadFrame(&h, &body)) break;
    if (h.type == kRelease) {
      if (!HandleRequest(c, h, body, nullptr)) break;
      continue;
    }
    std::shared_ptr<ExportedObject> target = h.type == kCall ? ExportOfCall(body) : nullptr;
    const bool free_threaded = target && target->home() && !target->home()->is_sta();
    const bool more_waiting = free_threaded && r->WorthHanding() && c->HasWaitingBytes();
    {
      std::lock_guard<std::mutex> lock(W().mu);
      ++W().running;
      if (more_waiting && r->side_calls < kSideCallsPerConnection &&
          W().side_calls < kSideCalls) {
        ++r->side_calls;
        ++W().side_calls;
        SubmitLocked([r, h, call = std::move(body), target = std::move(target)]() mutable {
          const std::chrono::nanoseconds took = RunRequest(r->c, h, call, std::move(target));
          std::lock_guard<std::mutex> lock(W().mu);
          r->Took(took);
          --r->side_calls;
          --W().side_calls;
          if (--W().running == 0) W().calls_done.notify_all();
        });
        body = std::string();
        continue;
      }
      r->since = std::chrono::steady_clock::now();
      W().busy.insert(r);
      if (!W().watching) {
        W().watching = true;
        W().watch_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (W().watch_timer < 0) TraceRemoting("the watch timer could not be made", errno);
        else std::thread(WatchLongCalls).detach();
      }
      if (W().watch_timer >= 0) ArmWatchLocked(r->since + kTakeOver);
    }
    // A short call's answer is held back while the next call has been read
    // already: the answers of calls read together go out together. Any
    // other call's answer goes at once, with those held before it.
    const bool hold = free_threaded && !r->WorthHanding() && c->HasReadFrame();
    if (!hold) c->FlushHeld();
    const std::chrono::nanoseconds took = RunRequest(c, h, body, std::move(target), hold);
    body.clear();
    bool handed;
    {
      std::lock_guard<std::mutex> lock(W().mu);
      if (free_threaded) r->Took(took);
      handed = r->turn != turn;
      if (!handed) W().busy.erase(r);
      if (W().busy.empty() && W().watch_timer >= 0) DisarmWatchLocked();
      if (--W().running == 0) W().calls_done.notify_all();
    }
    if (handed) {
      // Another thread reads the connection now, and may already wait for
      // bytes: what this call held back goes now.
      if (hold && !c->FlushHeld()) c->Fail();
      return;
    }
  }
  ReaderThreads::Get().PassOrPark();
  c->Fail();
  RemovePeer(c->peer().pid);
  if (c->peer().pid != getpid()) NoteClientConnection(false);
}

void ServeConnection(std::shared_ptr<Connection> c) {
  AddPeer(c->peer().pid);
  if (!c->outgoing()) {
    // A connection that this process opened to its own exporter (code of the
    // server that reaches its own classes through activation) is no client:
    // it would keep the server from ever ending.
    const bool client = c->peer().pid != getpid();
    if (client) NoteClientConnection(true);
    if (const int error = ReaderThreads::Get().Start(std::make_shared<Reading>(c))) {
      TraceRemoting("no reader thread for an incoming connection", error);
      c->Fail();
      RemovePeer(c->peer().pid);
      if (client) NoteClientConnection(false);
    }
    return;
  }
  std::thread([c] {
    c->WatchAnswers();  // ends with Fail, which records the endpoint gone
    RemovePeer(c->peer().pid);
  }).detach();
}

bool FillAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

HRESULT Connect(const std::string& endpoint, std::shared_ptr<Connection>* out) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().outgoing.find(endpoint);
    if (it != S().outgoing.end()) {
      if (!it->second->dead()) {
        *out = it->second;
        return S_OK;
      }
      // Its reader has not yet entered the endpoint as gone; it will, and
      // a broken connection is never made again (as below).
      return Unavailable();
    }
    if (S().gone.count(endpoint)) return Unavailable();
  }
  sockaddr_un a;
  if (!FillAddress(endpoint, &a)) return Unavailable();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unavailable();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Unavailable();
  }
  auto c = std::make_shared<Connection>(fd, true, endpoint);
  // The exporter at the other end never comes back once this connection
  // ends: recorded by whichever thread meets the end first, so that no call
  // made after a caller learnt of it tries the endpoint again.
  c->OnEnd([endpoint, weak = std::weak_ptr<Connection>(c)] {
    std::lock_guard<std::mutex> lock(S().mu);
    S().gone.insert(endpoint);
    auto it = S().outgoing.find(endpoint);
    if (it != S().outgoing.end() && it->second == weak.lock()) S().outgoing.erase(it);
  });
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().gone.count(endpoint)) return Unavailable();  // ended meanwhile
    auto& slot = S().outgoing[endpoint];
    if (slot && !slot->dead()) {  // another thread was quicker
      *out = slot;
      return S_OK;
    }
    slot = c;
  }
  ServeConnection(c);
  *out = c;
  return S_OK;
}

}  // namespace zyl::platform::remoting

size_t zyl::platform::ParkedReaderThreads() {
  return zyl::platform::remoting::ReaderThreads::Get().Parked();
}

bool zyl::platform::WaitForIncomingCalls(std::chrono::milliseconds bound) {
  auto& w = zyl::platform::remoting::W();
  std::unique_lock<std::mutex> lock(w.mu);
  return w.calls_done.wait_for(lock, bound, [&] { return w.running == 0; });
}
