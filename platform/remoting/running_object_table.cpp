#include "platform/remoting/running_object_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/apartment/hglobal_stream.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/comkit/enumerator.h"
#include "platform/instance/instance.h"

namespace {

constexpr char kMagic[] = "ZYLROT1";
constexpr std::size_t kMaxName = 1024;          // UTF-16 units of a display name
constexpr std::size_t kMaxMarshal = 16 * 1024;  // bytes of marshal data
constexpr std::size_t kMaxFile = 64 * 1024;

std::u16string Normalise(const std::u16string& name) {
  std::u16string out = name;
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

std::string Hex(const void* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

bool Unhex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

std::string NameHex(const std::u16string& name) {
  return Hex(name.data(), name.size() * sizeof(char16_t));
}

// <runtime dir>/com, not made here; empty when the runtime directory
// cannot be had (its instance is gone): nothing is then looked up or
// removed anywhere else.
std::string ComFolder() {
  const std::string run = zyl::platform::RuntimeDir();
  return run.empty() ? run : run + "/com";
}

std::string EntryPath(const std::u16string& normalised) {
  std::uint64_t h = 1469598103934665603ull;
  for (char16_t c : normalised) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "rot-%016llx", static_cast<unsigned long long>(h));
  const std::string dir = ComFolder();
  return dir.empty() ? dir : dir + "/" + buf;
}

// The start time of a process (clock ticks since boot), 0 when it is gone.
unsigned long long StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields after the name: state is the first (field 3); starttime is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return 0;
  return std::strtoull(field.c_str(), nullptr, 10);
}

struct Entry {
  pid_t pid = 0;
  unsigned long long start = 0;
  DWORD cookie = 0;
  std::u16string name;     // normalised
  std::u16string display;  // as registered (the file holds this one)
  std::string marshal;
};

std::string FormatEntry(const Entry& e) {
  std::string s = kMagic;
  s += "\n" + std::to_string(e.pid) + "\n" + std::to_string(e.start) + "\n" +
       std::to_string(e.cookie) + "\n";
  s += NameHex(e.display) + "\n" + Hex(e.marshal.data(), e.marshal.size()) + "\n";
  return s;
}

bool ParseNumber(const std::string& s, unsigned long long max, unsigned long long* out) {
  if (s.empty() || s.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (max - static_cast<unsigned>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

// Reads and checks an entry file (written by another process: every length
// and field is checked). S_OK; MK_E_UNAVAILABLE when absent or not a plain
// file; E_UNEXPECTED when malformed.
HRESULT ReadEntry(const std::string& path, Entry* e) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return MK_E_UNAVAILABLE;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxFile) {
    ::close(fd);
    return E_UNEXPECTED;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != text.size()) return E_UNEXPECTED;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return E_UNEXPECTED;  // every line ends
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() != 6 || lines[0] != kMagic) return E_UNEXPECTED;
  unsigned long long pid = 0, start = 0, cookie = 0;
  if (!ParseNumber(lines[1], 0x7fffffff, &pid) || pid == 0 ||
      !ParseNumber(lines[2], ~0ull, &start) || !ParseNumber(lines[3], 0xffffffffu, &cookie))
    return E_UNEXPECTED;
  std::string name_bytes;
  if (lines[4].size() > kMaxName * 4 || !Unhex(lines[4], &name_bytes) || name_bytes.size() % 2 ||
      name_bytes.empty())
    return E_UNEXPECTED;
  if (lines[5].size() > kMaxMarshal * 2 || !Unhex(lines[5], &e->marshal) || e->marshal.empty())
    return E_UNEXPECTED;
  e->pid = static_cast<pid_t>(pid);
  e->start = start;
  e->cookie = static_cast<DWORD>(cookie);
  e->display.assign(name_bytes.size() / 2, u'\0');
  std::memcpy(e->display.data(), name_bytes.data(), name_bytes.size());
  e->name = Normalise(e->display);
  return S_OK;
}

bool OwnerAlive(const Entry& e) { return e.start != 0 && StartTime(e.pid) == e.start; }

HRESULT StreamFrom(const std::string& bytes, IStream** out) {
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, out);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = (*out)->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER zero{};
  if (SUCCEEDED(hr)) hr = (*out)->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) {
    (*out)->Release();
    *out = nullptr;
  }
  return hr;
}

std::string StreamBytes(IStream* stream) {
  HGLOBAL memory = nullptr;
  if (FAILED(GetHGlobalFromStream(stream, &memory))) return {};
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return {};
  auto* p = static_cast<const char*>(GlobalLock(memory));
  std::string bytes(p, static_cast<std::size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return bytes;
}

HRESULT DisplayNameOf(IMoniker* mk, std::u16string* out, std::u16string* as_given = nullptr) {
  if (!mk) return E_INVALIDARG;
  IBindCtx* bc = nullptr;
  HRESULT hr = CreateBindCtx(0, &bc);
  if (FAILED(hr)) return hr;
  LPOLESTR name = nullptr;
  hr = mk->GetDisplayName(bc, nullptr, &name);
  bc->Release();
  if (FAILED(hr)) return hr;
  if (!name) return E_FAIL;
  std::u16string s(name);
  CoTaskMemFree(name);
  if (s.empty() || s.size() > kMaxName) return E_INVALIDARG;
  *out = Normalise(s);
  if (as_given) *as_given = s;
  return S_OK;
}

FILETIME Now() {
  // 100-ns intervals since 1601-01-01.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t t = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// The moniker a registered display name stands for: an item moniker ("!"
// and the item for names that begin so, else the whole name as the item).
HRESULT MonikerOfDisplayName(const std::u16string& name, IMoniker** out);

struct Registration {
  IUnknown* object = nullptr;  // counted
  std::u16string name;
  std::u16string display;
  std::string dir;   // the instance's table directory at registration
  std::string path;  // empty when the entry file belongs to another registration
  std::string marshal;
  FILETIME changed{};
};

class RunningObjectTable final : public IRunningObjectTable {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IRunningObjectTable) {
      *ppv = static_cast<IRunningObjectTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP Register(DWORD grfFlags, IUnknown* punk, IMoniker* mk, DWORD* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!punk || !mk) return E_INVALIDARG;
    if (grfFlags & ~(ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT))
      return E_INVALIDARG;
    Registration r;
    HRESULT hr = DisplayNameOf(mk, &r.name, &r.display);
    if (FAILED(hr)) return hr;
    IStream* stream = nullptr;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (FAILED(hr)) return hr;
    hr = CoMarshalInterface(stream, IID_IUnknown, punk, MSHCTX_LOCAL, nullptr,
                            MSHLFLAGS_TABLESTRONG);
    if (FAILED(hr)) {
      stream->Release();
      return hr;
    }
    r.marshal = StreamBytes(stream);
    stream->Release();
    r.object = punk;
    punk->AddRef();
    r.changed = Now();

    const DWORD id = next_.fetch_add(1);
    std::string dir = zyl::platform::ComDir();
    r.dir = dir;
    std::string path = EntryPath(r.name);
    Entry e;
    e.pid = ::getpid();
    e.start = StartTime(e.pid);
    e.cookie = id;
    e.name = r.name;
    e.display = r.display;
    e.marshal = r.marshal;
    bool duplicate = false;
    hr = Publish(path, e, &duplicate);
    if (FAILED(hr)) {
      Release(r);
      return hr;
    }
    if (!duplicate) r.path = path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      regs_[id] = std::move(r);
    }
    *cookie = id;
    return duplicate ? MK_S_MONIKERALREADYREGISTERED : S_OK;
  }

  STDMETHODIMP Revoke(DWORD cookie) override {
    Registration r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = regs_.find(cookie);
      if (it == regs_.end()) return E_INVALIDARG;
      r = std::move(it->second);
      regs_.erase(it);
    }
    if (!r.path.empty()) {
      Entry e;
      if (ReadEntry(r.path, &e) == S_OK && e.pid == ::getpid() && e.cookie == cookie)
        ::unlink(r.path.c_str());
    }
    Release(r);
    return S_OK;
  }

  STDMETHODIMP IsRunning(IMoniker* mk) override {
    std::u16string name;
    HRESULT hr = DisplayNameOf(mk, &name);
    if (FAILED(hr)) return hr;
    if (LocalFind(name, nullptr)) return S_OK;
    Entry e;
    return Lookup(name, &e) == S_OK ? S_OK : S_FALSE;
  }

  STDMETHODIMP GetObject(IMoniker* mk, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string name;
    HRESULT hr = DisplayNameOf(mk, &name);
    if (FAILED(hr)) return hr;
    if (LocalFind(name, out)) return S_OK;
    Entry e;
    hr = Lookup(name, &e);
    if (hr != S_OK) return MK_E_UNAVAILABLE;
    IStream* stream = nullptr;
    hr = StreamFrom(e.marshal, &stream);
    if (FAILED(hr)) return hr;
    hr = CoUnmarshalInterface(stream, IID_IUnknown, reinterpret_cast<void**>(out));
    stream->Release();
    if (FAILED(hr)) {
      *out = nullptr;
      return MK_E_UNAVAILABLE;
    }
    return S_OK;
  }

  STDMETHODIMP NoteChangeTime(DWORD cookie, FILETIME* ft) override {
    if (!ft) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = regs_.find(cookie);
    if (it == regs_.end()) return E_INVALIDARG;
    it->second.changed = *ft;
    return S_OK;
  }

  STDMETHODIMP GetTimeOfLastChange(IMoniker* mk, FILETIME* ft) override {
    if (!ft) return E_POINTER;
    std::u16string name;
    HRESULT hr = DisplayNameOf(mk, &name);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, r] : regs_) {
      if (r.name == name) {
        *ft = r.changed;
        return S_OK;
      }
    }
    return MK_E_UNAVAILABLE;
  }

  STDMETHODIMP EnumRunning(IEnumMoniker** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<std::u16string> names;
    const std::string dir = ComFolder();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, r] : regs_)
        if (r.dir == dir) names.push_back(r.display);
    }
    // Other processes' entries: only those of living owners (a dead
    // owner's entry goes on the way).
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* f = ::readdir(d)) {
        std::string file = f->d_name;
        if (file.rfind("rot-", 0) != 0 || file.find('.') != std::string::npos) continue;
        Entry e;
        if (ReadEntry(dir + "/" + file, &e) != S_OK || e.pid == ::getpid()) continue;
        if (Lookup(e.name, &e) == S_OK) names.push_back(e.display);
      }
      ::closedir(d);
    }
    std::vector<IMoniker*> monikers;
    HRESULT hr = S_OK;
    for (const std::u16string& name : names) {
      IMoniker* mk = nullptr;
      hr = MonikerOfDisplayName(name, &mk);
      if (FAILED(hr)) break;
      monikers.push_back(mk);
    }
    if (SUCCEEDED(hr))
      hr = zyl::com::Enumerator<IEnumMoniker, IMoniker*>::Create(monikers.data(), monikers.size(), out);
    for (IMoniker* mk : monikers) mk->Release();
    return hr;
  }

 private:
  static void Release(Registration& r) {
    if (!r.marshal.empty()) {
      IStream* stream = nullptr;
      if (SUCCEEDED(StreamFrom(r.marshal, &stream))) {
        CoReleaseMarshalData(stream);
        stream->Release();
      }
    }
    if (r.object) r.object->Release();
    r.object = nullptr;
  }

  // A registration of this process in the current instance.
  bool LocalFind(const std::u16string& name, IUnknown** out) {
    const std::string dir = ComFolder();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, r] : regs_) {
      if (r.name == name && r.dir == dir) {
        if (out) {
          *out = r.object;
          r.object->AddRef();
        }
        return true;
      }
    }
    return false;
  }

  // S_OK with a live entry; an entry of a dead owner is deleted.
  static HRESULT Lookup(const std::u16string& name, Entry* e) {
    std::string path = EntryPath(name);
    HRESULT hr = ReadEntry(path, e);
    if (hr == E_UNEXPECTED) {
      std::fprintf(stderr, "running object table: malformed entry %s refused\n", path.c_str());
      return hr;
    }
    if (hr != S_OK) return hr;
    if (e->name != name) return MK_E_UNAVAILABLE;  // another name with the same hash
    if (!OwnerAlive(*e)) {
      Entry again;
      if (ReadEntry(path, &again) == S_OK && again.pid == e->pid && again.cookie == e->cookie)
        ::unlink(path.c_str());
      return MK_E_UNAVAILABLE;
    }
    return S_OK;
  }

  // Creates the entry file exclusively; an existing live entry makes this
  // registration a duplicate, a dead or malformed one is replaced.
  static HRESULT Publish(const std::string& path, const Entry& e, bool* duplicate) {
    const std::string text = FormatEntry(e);
    const std::string temp =
        path + ".tmp-" + std::to_string(e.pid) + "-" + std::to_string(e.cookie);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) {
      ::unlink(temp.c_str());
      return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (::link(temp.c_str(), path.c_str()) == 0) {
        hr = S_OK;
        break;
      }
      if (errno != EEXIST) break;
      Entry old;
      HRESULT r = ReadEntry(path, &old);
      if (r == S_OK && OwnerAlive(old)) {
        if (old.name != e.name) break;  // hash collision with another live name
        *duplicate = true;
        hr = S_OK;
        break;
      }
      if (r == MK_E_UNAVAILABLE) continue;  // went away meanwhile
      ::unlink(path.c_str());               // dead owner or malformed: replace it
    }
    ::unlink(temp.c_str());
    return hr;
  }

  std::mutex mu_;
  std::map<DWORD, Registration> regs_;
  std::atomic<DWORD> next_{1};
};

RunningObjectTable& Table() {
  static RunningObjectTable* table = new RunningObjectTable();
  return *table;
}

// Reference counting shared by the small objects here.
class RefCounted {
 protected:
  virtual ~RefCounted() = default;
  ULONG Add() { return ++refs_; }
  ULONG Drop() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

LPOLESTR Dup(const std::u16string& s) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
  p[s.size()] = 0;
  return p;
}

// What item and pointer monikers share: the methods they do not support.
class MonikerBase : public IMoniker, protected RefCounted {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMoniker || riid == IID_IPersistStream ||
        riid == IID_IPersist) {
      *ppv = static_cast<IMoniker*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return Add(); }
  STDMETHODIMP_(ULONG) Release() override { return Drop(); }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker** reduced) override {
    if (!reduced) return E_POINTER;
    *reduced = this;
    AddRef();
    return MK_S_REDUCED_TO_SELF;
  }
  STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Enum(BOOL, IEnumMoniker** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
  }
  STDMETHODIMP Inverse(IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP RelativePathTo(IMoniker*, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* eaten,
                                IMoniker** out) override {
    if (eaten) *eaten = 0;
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
};

class ItemMoniker final : public MonikerBase {
 public:
  ItemMoniker(std::u16string delim, std::u16string item)
      : delim_(std::move(delim)), item_(std::move(item)) {}
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ItemMoniker;
    return S_OK;
  }
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker* left, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (left) return E_NOTIMPL;  // items of a container are not bound here
    IUnknown* object = nullptr;
    HRESULT hr = Table().GetObject(this, &object);
    if (FAILED(hr)) return hr;
    hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  STDMETHODIMP IsEqual(IMoniker* other) override {
    if (!other) return E_INVALIDARG;
    DWORD kind = 0;
    if (FAILED(other->IsSystemMoniker(&kind)) || kind != MKSYS_ITEMMONIKER) return S_FALSE;
    std::u16string a, b;
    if (FAILED(DisplayNameOf(this, &a)) || FAILED(DisplayNameOf(other, &b))) return S_FALSE;
    return a == b ? S_OK : S_FALSE;
  }
  STDMETHODIMP Hash(DWORD* out) override {
    if (!out) return E_POINTER;
    DWORD h = 0;
    for (char16_t c : Normalise(item_)) h = h * 31 + c;
    *out = h;
    return S_OK;
  }
  STDMETHODIMP IsRunning(IBindCtx*, IMoniker* left, IMoniker*) override {
    if (left) return E_NOTIMPL;
    return Table().IsRunning(this);
  }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME* ft) override {
    return Table().GetTimeOfLastChange(this, ft);
  }
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override {
    if (!out) return E_POINTER;
    *out = Dup(delim_ + item_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP IsSystemMoniker(DWORD* kind) override {
    if (!kind) return E_POINTER;
    *kind = MKSYS_ITEMMONIKER;
    return S_OK;
  }

 private:
  std::u16string delim_, item_;
};

class PointerMoniker final : public MonikerBase {
 public:
  explicit PointerMoniker(IUnknown* object) : object_(object) { object_->AddRef(); }
  ~PointerMoniker() override { object_->Release(); }
  STDMETHODIMP GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_PointerMoniker;
    return S_OK;
  }
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker* left, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (left) return E_UNEXPECTED;
    return object_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP IsEqual(IMoniker* other) override {
    if (!other) return E_INVALIDARG;
    DWORD kind = 0;
    if (FAILED(other->IsSystemMoniker(&kind)) || kind != MKSYS_POINTERMONIKER) return S_FALSE;
    return static_cast<PointerMoniker*>(other)->object_ == object_ ? S_OK : S_FALSE;
  }
  STDMETHODIMP Hash(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(object_));
    return S_OK;
  }
  STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_OK; }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP IsSystemMoniker(DWORD* kind) override {
    if (!kind) return E_POINTER;
    *kind = MKSYS_POINTERMONIKER;
    return S_OK;
  }

 private:
  IUnknown* object_;
};

class BindCtx final : public IBindCtx, protected RefCounted {
 public:
  ~BindCtx() override {
    ReleaseBoundObjects();
    ClearParams();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBindCtx) {
      *ppv = static_cast<IBindCtx*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return Add(); }
  STDMETHODIMP_(ULONG) Release() override { return Drop(); }
  STDMETHODIMP RegisterObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    punk->AddRef();
    bound_.push_back(punk);
    return S_OK;
  }
  STDMETHODIMP RevokeObjectBound(IUnknown* punk) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (*it == punk) {
        (*it)->Release();
        bound_.erase(it);
        return S_OK;
      }
    }
    return MK_E_NOTBOUND;
  }
  STDMETHODIMP ReleaseBoundObjects() override {
    std::vector<IUnknown*> bound;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bound.swap(bound_);
    }
    for (IUnknown* p : bound) p->Release();
    return S_OK;
  }
  STDMETHODIMP SetBindOptions(BIND_OPTS* opts) override {
    if (!opts || opts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    opts_ = *opts;
    opts_.cbStruct = sizeof(BIND_OPTS);
    return S_OK;
  }
  STDMETHODIMP GetBindOptions(BIND_OPTS* opts) override {
    if (!opts || opts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    *opts = opts_;
    return S_OK;
  }
  STDMETHODIMP GetRunningObjectTable(IRunningObjectTable** out) override {
    return ::GetRunningObjectTable(0, out);
  }
  STDMETHODIMP RegisterObjectParam(LPOLESTR key, IUnknown* punk) override {
    if (!key || !punk) return E_INVALIDARG;
    punk->AddRef();
    IUnknown* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      IUnknown*& slot = params_[key];
      old = slot;
      slot = punk;
    }
    if (old) old->Release();
    return S_OK;
  }
  STDMETHODIMP GetObjectParam(LPOLESTR key, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!key) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = params_.find(key);
    if (it == params_.end()) return E_FAIL;
    *out = it->second;
    (*out)->AddRef();
    return S_OK;
  }
  STDMETHODIMP EnumObjectParam(IEnumString** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP RevokeObjectParam(LPOLESTR key) override {
    if (!key) return E_INVALIDARG;
    IUnknown* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = params_.find(key);
      if (it == params_.end()) return S_FALSE;
      old = it->second;
      params_.erase(it);
    }
    old->Release();
    return S_OK;
  }

 private:
  void ClearParams() {
    for (auto& [k, p] : params_) p->Release();
    params_.clear();
  }
  std::mutex mu_;
  std::vector<IUnknown*> bound_;
  std::map<std::u16string, IUnknown*> params_;
  BIND_OPTS opts_{sizeof(BIND_OPTS), 0, 0x2 /* STGM_READWRITE */, 0};
};

}  // namespace

namespace {
HRESULT MonikerOfDisplayName(const std::u16string& name, IMoniker** out) {
  if (name.size() > 1 && name[0] == u'!') return CreateItemMoniker(u"!", name.c_str() + 1, out);
  return CreateItemMoniker(u"", name.c_str(), out);
}
}  // namespace

HRESULT GetRunningObjectTable(DWORD reserved, IRunningObjectTable** pprot) {
  if (!pprot) return E_INVALIDARG;
  *pprot = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *pprot = &Table();
  return S_OK;
}

HRESULT CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, IMoniker** ppmk) {
  if (!ppmk) return E_INVALIDARG;
  *ppmk = nullptr;
  std::u16string delim = lpszDelim ? lpszDelim : u"";
  std::u16string item = lpszItem ? lpszItem : u"";
  if (delim.size() + item.size() > kMaxName) return E_INVALIDARG;
  *ppmk = new ItemMoniker(std::move(delim), std::move(item));
  return S_OK;
}

HRESULT CreatePointerMoniker(IUnknown* punk, IMoniker** ppmk) {
  if (!ppmk) return E_INVALIDARG;
  *ppmk = nullptr;
  if (!punk) return E_INVALIDARG;
  *ppmk = new PointerMoniker(punk);
  return S_OK;
}

HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc) {
  if (!ppbc) return E_INVALIDARG;
  *ppbc = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *ppbc = new BindCtx();
  return S_OK;
}

HRESULT MkParseDisplayName(IBindCtx* pbc, LPCOLESTR szUserName, ULONG* pchEaten, IMoniker** ppmk) {
  if (!pchEaten || !ppmk) return E_INVALIDARG;
  *pchEaten = 0;
  *ppmk = nullptr;
  if (!pbc || !szUserName) return E_INVALIDARG;
  std::u16string name(szUserName);
  if (name.size() < 2 || name[0] != u'!' || name.size() > kMaxName) return MK_E_SYNTAX;
  HRESULT hr = CreateItemMoniker(u"!", name.c_str() + 1, ppmk);
  if (SUCCEEDED(hr)) *pchEaten = static_cast<ULONG>(name.size());
  return hr;
}

HRESULT CoGetObject(LPCWSTR pszName, BIND_OPTS* pBindOptions, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!pszName) return E_INVALIDARG;
  IBindCtx* bc = nullptr;
  HRESULT hr = CreateBindCtx(0, &bc);
  if (FAILED(hr)) return hr;
  if (pBindOptions) hr = bc->SetBindOptions(pBindOptions);
  IMoniker* mk = nullptr;
  ULONG eaten = 0;
  if (SUCCEEDED(hr)) hr = MkParseDisplayName(bc, pszName, &eaten, &mk);
  if (SUCCEEDED(hr)) {
    hr = mk->BindToObject(bc, nullptr, riid, ppv);
    mk->Release();
  }
  bc->Release();
  return hr;
}
