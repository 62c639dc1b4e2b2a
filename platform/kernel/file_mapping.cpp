/*
 * Implements Win32-style memory mappings over mmap. A handle stands for a FileMapping, which
 * supplies a file descriptor, a data offset and a size; MapViewOfFileEx turns a part of it into
 * mapped memory. The create and open calls only build that object and put it in the handle table.
 * Each view is recorded by start address in one process-wide table, whose shared_ptr holds the
 * FileMapping after its handle is closed. Unmapping and flushing work from that table alone, so
 * they accept only addresses recorded there. The A variants convert the name and call their W
 * twins.
 */
#include "platform/kernel/file_mapping.h"

#include "platform/kernel/mapping_guard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/named_object.h"
#include "platform/kernel/sync_object.h"

namespace zyl::platform {
namespace {

// View offsets must be multiples of this. Named data starts behind a 4096-byte header, so view
// offset 65536 is file offset 69632, which still lies on a 4 KiB page boundary as mmap demands.
constexpr uint64_t kAllocationGranularity = 65536;

// The mapping object: a memfd (unnamed) or a named object file whose data
// starts after the header page.
class FileMapping : public KernelObject {
 public:
  // Takes over the named object. memfd_ stays -1, so the destructor closes no descriptor itself,
  // and size() asks the object instead of size_.
  FileMapping(std::unique_ptr<NamedObject> named, bool read_only)
      : named_(std::move(named)), read_only_(read_only) {}
  // Takes ownership of memfd: the caller must not close it afterwards.
  FileMapping(int memfd, uint64_t size, bool read_only)
      : memfd_(memfd), size_(size), read_only_(read_only) {}
  ~FileMapping() override {
    if (memfd_ >= 0) close(memfd_);
  }
  ObjectType type() const override { return ObjectType::kFileMapping; }

  int fd() const { return named_ ? named_->fd() : memfd_; }
  uint64_t file_offset() const { return named_ ? kNamedHeaderSize : 0; }
  uint64_t size() const { return named_ ? named_->data_size() : size_; }
  bool read_only() const { return read_only_; }
  bool named() const { return named_ != nullptr; }

 private:
  std::unique_ptr<NamedObject> named_;
  int memfd_ = -1;
  uint64_t size_ = 0;
  bool read_only_;
};

struct View {
  size_t length;
  std::shared_ptr<FileMapping> mapping;  // a view keeps its mapping alive
};

struct ViewTable {
  std::mutex mu;
  // Ordered by start address, which FlushViewOfFile needs to find the view around an inner
  // address.
  std::map<uintptr_t, View> views;
};

ViewTable& Views() {
  // Allocated once and never freed, so views can still be unmapped while static destructors run at
  // exit.
  static ViewTable* t = new ViewTable;
  return *t;
}

// Splits the low byte (page protection) from the higher flag bits: 0x08000004 is PAGE_READWRITE
// with SEC_COMMIT and passes. *read_only is written only when the result is true.
bool ProtectIsValid(DWORD protect, bool* read_only) {
  DWORD page = protect & 0xFFu;
  DWORD rest = protect & ~0xFFu;
  if (rest != 0 && rest != SEC_COMMIT) return false;
  if (page == PAGE_READONLY) {
    *read_only = true;
    return true;
  }
  if (page == PAGE_READWRITE || page == PAGE_WRITECOPY) {
    *read_only = false;
    return true;
  }
  return false;
}

}  // namespace
}  // namespace zyl::platform

using zyl::platform::FileMapping;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCWSTR name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  bool read_only = false;
  // High 1 and low 0 make 4294967296 bytes. A size of 0 is refused because there is no file whose
  // length could stand in for it.
  uint64_t size = (static_cast<uint64_t>(maximum_size_high) << 32) | maximum_size_low;
  if (!zyl::platform::ProtectIsValid(protect, &read_only) || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<FileMapping> mapping;
  DWORD status = ERROR_SUCCESS;
  if (!name || !*name) {
    int fd = memfd_create("zyl-mapping", MFD_CLOEXEC);
    if (fd < 0) {
      zyl::platform::SetLastErrorFromErrno();
      return nullptr;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      // A size beyond the signed off_t range turns negative in the cast and gives EINVAL; one
      // above the file size limit gives EFBIG. Both are reported as lack of memory. errno is read
      // before close, which may change it.
      DWORD err = errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY
                                                    : zyl::platform::ErrorFromErrno(errno);
      close(fd);
      SetLastError(err);
      return nullptr;
    }
    mapping = std::make_shared<FileMapping>(fd, size, read_only);
  } else {
    bool existed = false;
    auto named =
        zyl::platform::NamedObject::Acquire(name, zyl::platform::SyncKind::kMapping, true, size,
                                            attributes, nullptr, nullptr, &existed, &status);
    if (!named) {
      SetLastError(status);
      return nullptr;
    }
    mapping = std::make_shared<FileMapping>(std::move(named), read_only);
  }
  HANDLE h = zyl::platform::InsertHandle(mapping);
  // status is passed on after success too, since Acquire may have set it; for an unnamed mapping
  // it is ERROR_SUCCESS. Without a handle the last error is not touched here, and dropping
  // `mapping` releases what was created.
  if (h) SetLastError(status);
  return h;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return CreateFileMappingW(file, attributes, protect, maximum_size_high, maximum_size_low, wide);
}

HANDLE OpenFileMappingW(DWORD desired_access, BOOL /*inherit_handle*/, LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  DWORD status = ERROR_SUCCESS;
  auto named = zyl::platform::NamedObject::Acquire(name, zyl::platform::SyncKind::kMapping, false,
                                                   0, nullptr, nullptr, nullptr, &existed, &status);
  if (!named) {
    SetLastError(status);
    return nullptr;
  }
  // FILE_MAP_READ alone (4) gives a read-only object; FILE_MAP_READ | FILE_MAP_WRITE (6) does not.
  // MapViewOfFileEx checks the flag when a view is made.
  bool read_only = (desired_access & (FILE_MAP_WRITE | FILE_MAP_COPY)) == 0 &&
                   desired_access != FILE_MAP_ALL_ACCESS;
  HANDLE h =
      zyl::platform::InsertHandle(std::make_shared<FileMapping>(std::move(named), read_only));
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingA(DWORD desired_access, BOOL inherit_handle, LPCSTR name) {
  std::u16string buf;
  const WCHAR* wide;
  if (!zyl::platform::NameToWide(name, &buf, &wide)) return nullptr;
  return OpenFileMappingW(desired_access, inherit_handle, wide);
}

LPVOID MapViewOfFileEx(HANDLE handle, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                       SIZE_T bytes, LPVOID base_address) {
  auto mapping = zyl::platform::LookupHandleAs<FileMapping>(handle);
  if (!mapping) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  if (offset % zyl::platform::kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  uint64_t size = mapping->size();
  // offset < size must be settled first, or size - offset would wrap. In a mapping of 100000
  // bytes, a view at offset 65536 can take up to 34464 bytes.
  if (offset >= size || bytes > size - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) bytes = static_cast<SIZE_T>(size - offset);
  // FILE_MAP_ALL_ACCESS contains the FILE_MAP_COPY bit, so it is excluded by value; otherwise a
  // request for full access would get a private copy. A copy view needs writable pages but is
  // allowed on a read-only mapping, because its writes stay private.
  bool copy = (desired_access & FILE_MAP_COPY) != 0 && desired_access != FILE_MAP_ALL_ACCESS;
  bool write = (desired_access & FILE_MAP_WRITE) != 0 || copy;
  if (!write && (desired_access & FILE_MAP_READ) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (write && !copy && mapping->read_only()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int prot = PROT_READ | (write ? PROT_WRITE : 0);
  int flags = copy ? MAP_PRIVATE : MAP_SHARED;
  // Makes mmap fail when the range is in use instead of replacing what is there. A kernel that
  // does not know the flag takes the address as a mere hint, hence the comparison of p with
  // base_address below.
  if (base_address) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(base_address, bytes, prot, flags, mapping->fd(),
                 static_cast<off_t>(mapping->file_offset() + offset));
  if (p == MAP_FAILED || (base_address && p != base_address)) {
    if (p != MAP_FAILED) munmap(p, bytes);
    SetLastError(base_address ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A named mapping's data is a sparse file below the instance root, which
  // may lie on a disk: a fault there would read ahead and map the pages
  // around it (up to 64 KiB of zeros per fault, each counted in every
  // process that maps them). Its views take only the pages they touch.
  if (mapping->named()) madvise(p, bytes, MADV_RANDOM);
  // Other processes may shorten the file under a shared view: survive it.
  if (!copy) zyl::platform::GuardSharedView(p, bytes);
  auto& t = zyl::platform::Views();
  std::lock_guard<std::mutex> lock(t.mu);
  t.views[reinterpret_cast<uintptr_t>(p)] = zyl::platform::View{bytes, std::move(mapping)};
  return p;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
  return MapViewOfFileEx(mapping, desired_access, offset_high, offset_low, bytes, nullptr);
}

BOOL UnmapViewOfFile(LPCVOID base) {
  std::shared_ptr<FileMapping> mapping;  // released after the table lock
  auto& t = zyl::platform::Views();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.views.find(reinterpret_cast<uintptr_t>(base));
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    // The guard must go before munmap: the kernel may give the range to another mapping at once,
    // and a leftover guard would claim its faults. A copy view has no guard, so nothing happens
    // for it. The lock is held until the entry is erased, so a new view at the same address cannot
    // be recorded in between.
    zyl::platform::UnguardSharedView(const_cast<void*>(base));
    munmap(const_cast<void*>(base), it->second.length);
    mapping = std::move(it->second.mapping);
    t.views.erase(it);
  }
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
  auto& t = zyl::platform::Views();
  std::lock_guard<std::mutex> lock(t.mu);
  auto addr = reinterpret_cast<uintptr_t>(base);
  // upper_bound finds the first view that starts above addr, so the one before it is the only
  // candidate; begin() means that addr lies below every view.
  auto it = t.views.upper_bound(addr);
  if (it == t.views.begin()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  uintptr_t start = it->first, end = it->first + it->second.length;
  if (addr >= end) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // msync needs a page-aligned start. With 4 KiB pages and a view at 0x10000 of length 0x3000,
  // flushing 0x20 bytes at 0x11010 covers 0x11000 to 0x11030. Comparing bytes with end - addr
  // keeps addr + bytes from overflowing.
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = addr & ~(page - 1);
  uintptr_t to = bytes == 0 || bytes > end - addr ? end : addr + bytes;
  if (from < start) from = start;
  // Runs under the table lock, so UnmapViewOfFile cannot remove the view meanwhile; other view
  // calls wait until the data is written.
  if (msync(reinterpret_cast<void*>(from), to - from, MS_SYNC) != 0) {
    zyl::platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}
