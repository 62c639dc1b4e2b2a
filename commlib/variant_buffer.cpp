#include "commlib/variant_buffer.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"

namespace {

constexpr HRESULT kTruncated = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr HRESULT kBadData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
constexpr HRESULT kOverLimit = HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
constexpr HRESULT kTooDeep = HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW);
constexpr DWORD kMaxDims = 0xFFFF;

std::atomic<DWORD> g_read_limit{kDefaultVariantBufferLimit};

// Bytes of the value that follows the type word of a scalar, by type word;
// -1 for types whose value is not a fixed-size scalar. A table: an array
// element costs one load, not a call or a branch per type.
struct ScalarSizes {
  signed char size[32];
  constexpr ScalarSizes() : size() {
    for (signed char& s : size) s = -1;
    size[VT_EMPTY] = size[VT_NULL] = 0;
    size[VT_I1] = size[VT_UI1] = 1;
    size[VT_I2] = size[VT_BOOL] = size[VT_UI2] = 2;
    size[VT_I4] = size[VT_R4] = size[VT_ERROR] = size[VT_UI4] = size[VT_INT] = size[VT_UINT] = 4;
    size[VT_R8] = size[VT_CY] = size[VT_DATE] = 8;
  }
};
constexpr ScalarSizes kScalarSizes;

inline int ScalarSize(VARTYPE vt) { return vt < 32 ? kScalarSizes.size[vt] : -1; }

// Copies the value of a fixed-size scalar (`fixed` from ScalarSize) with a
// copy of known length, which compiles to a single move.
inline void CopyScalar(void* dst, const void* src, int fixed) {
  switch (fixed) {
    case 1:
      std::memcpy(dst, src, 1);
      break;
    case 2:
      std::memcpy(dst, src, 2);
      break;
    case 4:
      std::memcpy(dst, src, 4);
      break;
    case 8:
      std::memcpy(dst, src, 8);
      break;
    default:
      break;
  }
}

// The low `fixed` bytes of a 64-bit word, by `fixed` (0 to 8).
constexpr uint64_t kValueMask[9] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFFu, 0, 0, 0, ~uint64_t{0}};

// The byte length of a BSTR, read from the length word that precedes its
// characters (the BSTR layout), without a call per string; 0 for null.
inline UINT BstrBytes(BSTR s) {
  if (!s) return 0;
  DWORD len;
  std::memcpy(&len, reinterpret_cast<const BYTE*>(s) - sizeof len, sizeof len);
  return len;
}

inline BSTR BstrAt(const BYTE* data, uint64_t i) {
  BSTR s;
  std::memcpy(&s, data + i * sizeof(BSTR), sizeof s);
  return s;
}

// The end of the run of VARIANTs of type `vt` that starts at `from`: the
// first index from `from` on whose type word differs, or `count`. Eight type
// words are compared per step with a single branch, so that a long run costs
// a fraction of a cycle per element.
inline uint64_t RunEnd(const VARIANT* items, uint64_t from, uint64_t count, VARTYPE vt) {
  uint64_t j = from;
  while (count - j >= 8) {
    unsigned diff = 0;
    for (unsigned k = 0; k < 8; ++k) diff |= static_cast<unsigned>(items[j + k].vt ^ vt);
    if (diff) break;
    j += 8;
  }
  while (j < count && items[j].vt == vt) ++j;
  return j;
}

bool IsArray(VARTYPE vt) { return (vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0; }

// Element types that have a form on the wire: a fixed-size value copied as
// it lies in memory, a BSTR, or a VARIANT. Interface pointers and records
// would be meaningless addresses on the other side.
bool IsWireElementType(VARTYPE elem) {
  if (elem == VT_UNKNOWN || elem == VT_DISPATCH || elem == VT_RECORD) return false;
  return zyl::platform::SafeArrayElementSize(elem) != 0;
}

// ---------------------------------------------------------------------------
// Writing

// The shape of an array as the stream describes it, checked against the
// array itself so that its data can be walked without reading past it.
struct ArrayShape {
  VARTYPE elem = VT_EMPTY;
  ULONG elem_size = 0;
  uint64_t count = 0;
};

HRESULT CheckArray(const VARIANT* v, DWORD form, ArrayShape* shape) {
  SAFEARRAY* psa = v->parray;
  if (!psa || psa->cDims == 0) return kBadData;
  const VARTYPE elem = static_cast<VARTYPE>(v->vt & ~VT_ARRAY);
  if (!IsWireElementType(elem)) return DISP_E_BADVARTYPE;
  if (form == kVariantBufferOneDim && psa->cDims != 1) return E_INVALIDARG;
  const ULONG size = zyl::platform::SafeArrayElementSize(elem);
  if (psa->cbElements != size) return kBadData;
  const USHORT kinds = FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH | FADF_RECORD;
  const USHORT want = elem == VT_BSTR ? FADF_BSTR : elem == VT_VARIANT ? FADF_VARIANT : 0;
  if ((psa->fFeatures & kinds) != want) return kBadData;
  uint64_t count = 1;
  for (USHORT d = 0; d < psa->cDims; ++d)
    if (__builtin_mul_overflow(count, psa->rgsabound[d].cElements, &count)) return kBadData;
  if (count != 0 && !psa->pvData) return kBadData;
  shape->elem = elem;
  shape->elem_size = size;
  shape->count = count;
  return S_OK;
}

// Holds SafeArrayAccessData for the time elements are read.
class DataAccess {
 public:
  explicit DataAccess(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayAccessData(psa, &data_)) {}
  ~DataAccess() {
    if (SUCCEEDED(hr_)) SafeArrayUnaccessData(psa_);
  }
  DataAccess(const DataAccess&) = delete;
  DataAccess& operator=(const DataAccess&) = delete;
  HRESULT result() const { return hr_; }
  const BYTE* data() const { return static_cast<const BYTE*>(data_); }

 private:
  SAFEARRAY* psa_;
  void* data_ = nullptr;
  HRESULT hr_;
};

HRESULT SizeOf(const VARIANT* v, DWORD form, DWORD depth, uint64_t* size) {
  const VARTYPE vt = v->vt;
  if (vt & VT_BYREF) {
    *size += 2;
    return S_OK;
  }
  if (!IsArray(vt)) {
    if (!zyl::platform::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (vt == VT_BSTR) {
      *size += 2 + 4 + uint64_t{BstrBytes(v->bstrVal)};
    } else {
      const int fixed = ScalarSize(vt);
      *size += 2 + (fixed > 0 ? fixed : 0);
    }
    return S_OK;
  }
  if (depth >= kVariantBufferMaxDepth) return kTooDeep;
  ArrayShape shape;
  HRESULT hr = CheckArray(v, form, &shape);
  if (FAILED(hr)) return hr;
  *size += 2 + (form == kVariantBufferOneDim ? 8 : 4 + 8 * uint64_t{v->parray->cDims});
  if (shape.elem == VT_BSTR) {
    // Each string's count word and code units; the sum of 32-bit lengths of
    // at most 2^32 strings cannot overflow 64 bits.
    DataAccess access(v->parray);
    if (FAILED(access.result())) return access.result();
    uint64_t bytes = 4 * shape.count;
    for (uint64_t i = 0; i < shape.count; ++i) bytes += BstrBytes(BstrAt(access.data(), i));
    *size += bytes;
  } else if (shape.elem == VT_VARIANT) {
    DataAccess access(v->parray);
    if (FAILED(access.result())) return access.result();
    const VARIANT* items = reinterpret_cast<const VARIANT*>(access.data());
    for (uint64_t i = 0; i < shape.count; ++i) {
      const VARIANT* e = items + i;
      // A run of fixed-size scalars of one type (always a valid type):
      // each its type word and value, counted in one go.
      const int fixed = ScalarSize(e->vt);
      if (fixed >= 0) {
        const uint64_t j = RunEnd(items, i + 1, shape.count, e->vt);
        *size += (2 + static_cast<unsigned>(fixed)) * (j - i);
        i = j - 1;
        continue;
      }
      hr = SizeOf(e, form, depth + 1, size);
      if (FAILED(hr)) return hr;
      if (*size > 0xFFFFFFFFu) return kOverLimit;
    }
  } else {
    *size += shape.count * shape.elem_size;
  }
  return *size > 0xFFFFFFFFu ? kOverLimit : S_OK;
}

// Memory that the unbounded writers write into before the value is known to
// be writable, so that a refused value leaves the caller's buffer untouched;
// one per thread, kept between calls up to kMaxBytes.
struct ScratchBuffer {
  static constexpr uint64_t kMaxBytes = 1u << 20;
  std::unique_ptr<BYTE[]> data;
  uint64_t capacity = 0;
};

// Writes a value into a bounded buffer, or into a scratch buffer that it
// enlarges up to ScratchBuffer::kMaxBytes (past that, kTruncated).
class Writer {
 public:
  Writer(BYTE* p, BYTE* end) : p_(p), end_(end) {}
  explicit Writer(ScratchBuffer* scratch)
      : p_(scratch->data.get()), end_(p_ + scratch->capacity), scratch_(scratch) {}
  BYTE* position() const { return p_; }

  // Makes room for `n` more bytes: true when they fit.
  bool Room(uint64_t n) {
    return n <= static_cast<uint64_t>(end_ - p_) || (scratch_ && Grow(n));
  }

  HRESULT Put(const void* src, uint64_t n) {
    if (!Room(n)) return kTruncated;
    if (n) std::memcpy(p_, src, n);
    p_ += n;
    return S_OK;
  }
  HRESULT PutU16(WORD v) {
    BYTE b[2] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)};
    return Put(b, 2);
  }
  HRESULT PutU32(DWORD v) {
    BYTE b[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                 static_cast<BYTE>(v >> 24)};
    return Put(b, 4);
  }
  // Count word and code units in one bounded step.
  HRESULT PutString(BSTR s) {
    const UINT n = BstrBytes(s) / 2;
    const uint64_t bytes = uint64_t{n} * 2;
    if (!Room(4 + bytes)) return kTruncated;
    p_[0] = static_cast<BYTE>(n);
    p_[1] = static_cast<BYTE>(n >> 8);
    p_[2] = static_cast<BYTE>(n >> 16);
    p_[3] = static_cast<BYTE>(n >> 24);
    if (bytes) std::memcpy(p_ + 4, s, bytes);
    p_ += 4 + bytes;
    return S_OK;
  }

  HRESULT Value(const VARIANT* v, DWORD form, DWORD depth) {
    const VARTYPE vt = v->vt;
    if (!(vt & VT_BYREF) && !IsArray(vt) && !zyl::platform::IsValidVariantType(vt))
      return DISP_E_BADVARTYPE;
    HRESULT hr = PutU16(vt);
    if (FAILED(hr) || (vt & VT_BYREF)) return hr;
    if (!IsArray(vt)) {
      if (vt == VT_BSTR) return PutString(v->bstrVal);
      const int fixed = ScalarSize(vt);
      return fixed > 0 ? Put(&v->llVal, fixed) : S_OK;
    }
    if (depth >= kVariantBufferMaxDepth) return kTooDeep;
    ArrayShape shape;
    hr = CheckArray(v, form, &shape);
    if (FAILED(hr)) return hr;
    SAFEARRAY* psa = v->parray;
    if (form == kVariantBufferOneDim) {
      hr = PutU32(psa->rgsabound[0].cElements);
      if (SUCCEEDED(hr)) hr = PutU32(static_cast<DWORD>(psa->rgsabound[0].lLbound));
    } else {
      hr = PutU32(psa->cDims);
      for (UINT d = 1; SUCCEEDED(hr) && d <= psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - d];
        hr = PutU32(static_cast<DWORD>(b.lLbound));
        if (SUCCEEDED(hr))
          hr = PutU32(static_cast<DWORD>(static_cast<int64_t>(b.lLbound) + b.cElements - 1));
      }
    }
    if (FAILED(hr)) return hr;
    DataAccess access(psa);
    if (FAILED(access.result())) return access.result();
    if (shape.elem == VT_BSTR) {
      for (uint64_t i = 0; SUCCEEDED(hr) && i < shape.count; ++i)
        hr = PutString(BstrAt(access.data(), i));
      return hr;
    }
    if (shape.elem == VT_VARIANT) {
      const VARIANT* items = reinterpret_cast<const VARIANT*>(access.data());
      for (uint64_t i = 0; SUCCEEDED(hr) && i < shape.count; ++i) {
        const VARIANT* e = items + i;
        const int fixed = ScalarSize(e->vt);
        if (fixed == 8) {
          // A run of elements of the same 8-byte type (doubles, dates,
          // currency): the output bound is checked once for the part of the
          // run that fits, then each element is its type word and one move.
          const VARTYPE run_vt = e->vt;
          uint64_t j = i;
          do {
            if (!Room(10)) return kTruncated;
            const uint64_t room = static_cast<uint64_t>(end_ - p_) / 10;
            const uint64_t stop = shape.count - j < room ? shape.count : j + room;
            BYTE* p = p_;
            // Eight elements at a time while all eight continue the run: one
            // branch for their type words, then eight moves.
            while (stop - j >= 8) {
              unsigned diff = 0;
              for (unsigned k = 0; k < 8; ++k) diff |= static_cast<unsigned>(items[j + k].vt ^ run_vt);
              if (diff) break;
              for (unsigned k = 0; k < 8; ++k, p += 10) {
                p[0] = static_cast<BYTE>(run_vt);
                p[1] = static_cast<BYTE>(run_vt >> 8);
                std::memcpy(p + 2, &items[j + k].llVal, 8);
              }
              j += 8;
            }
            // Then one at a time while the run goes on: the eight above may
            // have stopped at an element of another type.
            while (j < stop && items[j].vt == run_vt) {
              p[0] = static_cast<BYTE>(run_vt);
              p[1] = static_cast<BYTE>(run_vt >> 8);
              std::memcpy(p + 2, &items[j].llVal, 8);
              p += 10;
              ++j;
            }
            p_ = p;
          } while (j < shape.count && items[j].vt == run_vt);
          i = j - 1;
          continue;
        }
        if (fixed >= 0) {
          // A fixed-size scalar: type word and value in one bounded step.
          // The common 8-byte value (double, date, currency) takes a
          // predictable branch; nothing is written past the value.
          const uint64_t n = 2 + static_cast<unsigned>(fixed);
          if (!Room(n)) return kTruncated;
          p_[0] = static_cast<BYTE>(e->vt);
          p_[1] = static_cast<BYTE>(e->vt >> 8);
          if (fixed == 8)
            std::memcpy(p_ + 2, &e->llVal, 8);
          else
            CopyScalar(p_ + 2, &e->llVal, fixed);
          p_ += n;
          continue;
        }
        hr = Value(e, form, depth + 1);
      }
      return hr;
    }
    return Put(access.data(), shape.count * shape.elem_size);
  }

 private:
  // Enlarges the scratch buffer to hold `n` more bytes: at least doubled,
  // never past ScratchBuffer::kMaxBytes.
  bool Grow(uint64_t n) {
    BYTE* base = scratch_->data.get();
    const uint64_t used = static_cast<uint64_t>(p_ - base);
    if (n > ScratchBuffer::kMaxBytes - used) return false;
    uint64_t capacity = scratch_->capacity < 4096 ? 4096 : scratch_->capacity * 2;
    if (capacity < used + n) capacity = used + n;
    if (capacity > ScratchBuffer::kMaxBytes) capacity = ScratchBuffer::kMaxBytes;
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[capacity]);
    if (!data) return false;
    if (used) std::memcpy(data.get(), base, used);
    scratch_->data = std::move(data);
    scratch_->capacity = capacity;
    p_ = scratch_->data.get() + used;
    end_ = scratch_->data.get() + capacity;
    return true;
  }

  BYTE* p_;
  BYTE* end_;
  ScratchBuffer* scratch_ = nullptr;
};

// ---------------------------------------------------------------------------
// Reading

class Reader {
 public:
  Reader(const BYTE* p, DWORD len, DWORD form)
      : p_(p), end_(p + len), form_(form), budget_(g_read_limit.load(std::memory_order_relaxed)) {}
  const BYTE* position() const { return p_; }

  // Reads one value into `out`, which is VT_EMPTY again on failure.
  HRESULT Value(VARIANT* out, DWORD depth) {
    std::memset(out, 0, sizeof *out);
    WORD vt;
    HRESULT hr = GetU16(&vt);
    if (FAILED(hr)) return hr;
    if (vt & VT_BYREF) {
      // Only the type word travels; the reference itself stays null.
      if (!zyl::platform::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
      out->vt = vt;
      return S_OK;
    }
    if (!zyl::platform::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (IsArray(vt)) return Array(vt, out, depth);
    if (vt == VT_BSTR) {
      BSTR s = nullptr;
      hr = GetString(&s);
      if (FAILED(hr)) return hr;
      out->bstrVal = s;
      out->vt = VT_BSTR;
      return S_OK;
    }
    const int fixed = ScalarSize(vt);
    if (fixed > 0) {
      hr = Get(&out->llVal, fixed);
      if (FAILED(hr)) return hr;
      if (vt == VT_ERROR) out->scode = DISP_E_PARAMNOTFOUND;
    }
    out->vt = vt;
    return S_OK;
  }

 private:
  uint64_t Remaining() const { return static_cast<uint64_t>(end_ - p_); }

  HRESULT Get(void* dst, uint64_t n) {
    if (n > Remaining()) return kTruncated;
    if (n) std::memcpy(dst, p_, n);
    p_ += n;
    return S_OK;
  }
  HRESULT GetU16(WORD* v) {
    BYTE b[2] = {};
    HRESULT hr = Get(b, 2);
    *v = static_cast<WORD>(b[0] | b[1] << 8);
    return hr;
  }
  HRESULT GetU32(DWORD* v) {
    BYTE b[4] = {};
    HRESULT hr = Get(b, 4);
    *v = static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 | static_cast<DWORD>(b[2]) << 16 |
         static_cast<DWORD>(b[3]) << 24;
    return hr;
  }
  HRESULT Spend(uint64_t bytes) {
    if (bytes > budget_) return kOverLimit;
    budget_ -= bytes;
    return S_OK;
  }

  // A count and that many code units; a count of 0 gives an empty string.
  HRESULT GetString(BSTR* out) {
    DWORD n;
    HRESULT hr = GetU32(&n);
    if (FAILED(hr)) return hr;
    const uint64_t bytes = uint64_t{n} * 2;
    if (bytes > Remaining()) return kTruncated;
    hr = Spend(bytes + 8);
    if (FAILED(hr)) return hr;
    // Allocated and filled in one call: the code units need not be aligned.
    BSTR s = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(p_), n);
    if (!s) return E_OUTOFMEMORY;
    p_ += bytes;
    *out = s;
    return S_OK;
  }

  HRESULT Bounds(std::vector<SAFEARRAYBOUND>* bounds, uint64_t* count) {
    HRESULT hr;
    if (form_ == kVariantBufferOneDim) {
      DWORD n, lower;
      if (FAILED(hr = GetU32(&n)) || FAILED(hr = GetU32(&lower))) return hr;
      bounds->push_back({n, static_cast<LONG>(lower)});
      *count = n;
      return S_OK;
    }
    DWORD dims;
    if (FAILED(hr = GetU32(&dims))) return hr;
    if (uint64_t{dims} * 8 > Remaining()) return kTruncated;
    if (dims == 0 || dims > kMaxDims) return kBadData;
    bounds->reserve(dims);
    // The product saturates: any count this large is refused against the
    // remaining input anyway.
    constexpr uint64_t kHuge = uint64_t{1} << 40;
    uint64_t total = 1;
    for (DWORD d = 0; d < dims; ++d) {
      DWORD lower, upper;
      GetU32(&lower);
      GetU32(&upper);
      const int64_t n = int64_t{static_cast<LONG>(upper)} - static_cast<LONG>(lower) + 1;
      if (n < 0) return kBadData;
      bounds->push_back({static_cast<ULONG>(n), static_cast<LONG>(lower)});
      if (__builtin_mul_overflow(total, static_cast<uint64_t>(n), &total) || total > kHuge)
        total = kHuge;
    }
    *count = total;
    return S_OK;
  }

  HRESULT Array(VARTYPE vt, VARIANT* out, DWORD depth) {
    if (depth >= kVariantBufferMaxDepth) return kTooDeep;
    const VARTYPE elem = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    if (static_cast<VARTYPE>(vt & ~VT_ARRAY) != elem || !IsWireElementType(elem))
      return DISP_E_BADVARTYPE;
    std::vector<SAFEARRAYBOUND> bounds;
    uint64_t count = 0;
    HRESULT hr = Bounds(&bounds, &count);
    if (FAILED(hr)) return hr;
    const ULONG size = zyl::platform::SafeArrayElementSize(elem);
    // Every element takes input: a fixed element its bytes, a string its
    // count, a VARIANT at least its type word.
    const uint64_t min_input = elem == VT_BSTR ? 4 : elem == VT_VARIANT ? 2 : size;
    if (count > Remaining() / min_input) return kTruncated;
    if (FAILED(hr = Spend(count * size))) return hr;

    SAFEARRAY* psa = SafeArrayCreate(elem, static_cast<UINT>(bounds.size()), bounds.data());
    if (!psa) return E_OUTOFMEMORY;
    BYTE* data = static_cast<BYTE*>(psa->pvData);
    if (elem == VT_BSTR) {
      for (uint64_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        BSTR s = nullptr;
        hr = GetString(&s);
        std::memcpy(data + i * sizeof(BSTR), &s, sizeof s);
      }
    } else if (elem == VT_VARIANT) {
      for (uint64_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        VARIANT* e = reinterpret_cast<VARIANT*>(data) + i;
        // A fixed-size scalar (not VT_ERROR, whose value is replaced):
        // type word and value in one bounded step into the zeroed element.
        // With a whole word of input at hand it is read in one 8-byte move
        // and cut to the value's length, so the rest of the value stays zero.
        const uint64_t left = Remaining();
        if (left >= 2) {
          const VARTYPE vt = static_cast<VARTYPE>(p_[0] | p_[1] << 8);
          const int fixed = ScalarSize(vt);
          if (fixed == 8 && left >= 10) {
            // A run of elements of the same 8-byte type: the input bound is
            // checked once for as many elements as the input can hold; each
            // element's type word is still checked against the run's.
            const uint64_t room = left / 10;
            const uint64_t stop = count - i < room ? count : i + room;
            const BYTE* p = p_;
            uint64_t j = i;
            do {
              VARIANT* item = reinterpret_cast<VARIANT*>(data) + j;
              std::memcpy(&item->llVal, p + 2, 8);
              item->vt = vt;
              p += 10;
              ++j;
            } while (j < stop && static_cast<VARTYPE>(p[0] | p[1] << 8) == vt);
            p_ = p;
            i = j - 1;
            continue;
          }
          if (fixed >= 0 && vt != VT_ERROR && left >= 2 + static_cast<unsigned>(fixed)) {
            if (left >= 10) {
              uint64_t word;
              std::memcpy(&word, p_ + 2, 8);
              e->llVal = static_cast<LONGLONG>(word & kValueMask[fixed]);
            } else {
              CopyScalar(&e->llVal, p_ + 2, fixed);
            }
            e->vt = vt;
            p_ += 2 + fixed;
            continue;
          }
        }
        hr = Value(e, depth + 1);
      }
    } else {
      hr = Get(data, count * size);
    }
    if (FAILED(hr)) {
      SafeArrayDestroy(psa);
      return hr;
    }
    out->parray = psa;
    out->vt = vt;
    return S_OK;
  }

  const BYTE* p_;
  const BYTE* end_;
  DWORD form_;
  uint64_t budget_;
};

HRESULT Size(const VARIANT* value, DWORD form, DWORD* size) {
  if (!value || !size || form > kVariantBufferNDim) return E_INVALIDARG;
  uint64_t total = 0;
  HRESULT hr = SizeOf(value, form, 0, &total);
  if (FAILED(hr)) return hr;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

HRESULT Write(const VARIANT* value, DWORD form, BYTE** cursor, DWORD* remaining) {
  if (!value || !cursor || !*cursor || !remaining || form > kVariantBufferNDim) return E_INVALIDARG;
  Writer w(*cursor, *cursor + *remaining);
  HRESULT hr = w.Value(value, form, 0);
  if (FAILED(hr)) return hr;
  *remaining -= static_cast<DWORD>(w.position() - *cursor);
  *cursor = w.position();
  return S_OK;
}

HRESULT Read(const BYTE** cursor, DWORD* remaining, DWORD form, VARIANT* target) {
  if (!target) return E_INVALIDARG;
  std::memset(target, 0, sizeof *target);
  if (!cursor || !remaining || (!*cursor && *remaining) || form > kVariantBufferNDim)
    return E_INVALIDARG;
  Reader r(*cursor, *remaining, form);
  HRESULT hr = r.Value(target, 0);
  if (FAILED(hr)) return hr;
  *remaining -= static_cast<DWORD>(r.position() - *cursor);
  *cursor = r.position();
  return S_OK;
}

// The unbounded writers of the original interface: the caller sized the
// buffer with the size function. A value is written in one walk into the
// thread's scratch buffer and copied out once it is known to be writable,
// so a refused value writes nothing; a value too large for the scratch
// buffer is sized first, and its size is then the bound.
int WriteSized(const VARIANT* value, DWORD form, BYTE** cursor) {
  if (!value || !cursor || !*cursor) return 0;
  // An array whose elements alone take more than the scratch buffer holds
  // (each element at least its type word, count word or fixed bytes) goes
  // straight to sizing.
  ArrayShape shape;
  HRESULT hr = S_OK;
  if (IsArray(value->vt) && SUCCEEDED(hr = CheckArray(value, form, &shape))) {
    const uint64_t least = shape.elem == VT_VARIANT ? 2 : shape.elem == VT_BSTR ? 4 : shape.elem_size;
    if (shape.count > ScratchBuffer::kMaxBytes / least) hr = kTruncated;
  }
  if (hr == S_OK) {
    thread_local ScratchBuffer scratch;
    Writer w(&scratch);
    hr = w.Value(value, form, 0);
    if (SUCCEEDED(hr)) {
      const size_t n = static_cast<size_t>(w.position() - scratch.data.get());
      if (n) std::memcpy(*cursor, scratch.data.get(), n);
      *cursor += n;
      return 1;
    }
  }
  if (hr != kTruncated) return 0;
  DWORD size = 0;
  if (FAILED(Size(value, form, &size))) return 0;
  return SUCCEEDED(Write(value, form, cursor, &size)) ? 1 : 0;
}

DWORD SizeOrZero(const VARIANT* value, DWORD form) {
  DWORD size = 0;
  return SUCCEEDED(Size(value, form, &size)) ? size : 0;
}

}  // namespace

extern "C" int Variant2Buffer(const VARIANT* value, BYTE** cursor) {
  return WriteSized(value, kVariantBufferOneDim, cursor);
}

extern "C" int Buffer2Variant(const BYTE** cursor, VARIANT* target, DWORD* remaining) {
  return SUCCEEDED(Read(cursor, remaining, kVariantBufferOneDim, target)) ? 1 : 0;
}

extern "C" DWORD BufferSize4Variant(const VARIANT* value) {
  return SizeOrZero(value, kVariantBufferOneDim);
}

extern "C" int Variant2BufferNDim(const VARIANT* value, BYTE** cursor) {
  return WriteSized(value, kVariantBufferNDim, cursor);
}

extern "C" int Buffer2VariantNDim(const BYTE** cursor, VARIANT* target, DWORD* remaining) {
  return SUCCEEDED(Read(cursor, remaining, kVariantBufferNDim, target)) ? 1 : 0;
}

extern "C" DWORD BufferSize4VariantNDim(const VARIANT* value) {
  return SizeOrZero(value, kVariantBufferNDim);
}

extern "C" HRESULT QvVariantBufferSize(const VARIANT* value, DWORD form, DWORD* size) {
  return Size(value, form, size);
}

extern "C" HRESULT QvVariantBufferWrite(const VARIANT* value, DWORD form, BYTE** cursor,
                                        DWORD* remaining) {
  return Write(value, form, cursor, remaining);
}

extern "C" HRESULT QvVariantBufferRead(const BYTE** cursor, DWORD* remaining, DWORD form,
                                       VARIANT* target) {
  return Read(cursor, remaining, form, target);
}

extern "C" DWORD QvVariantBufferSetLimit(DWORD max_bytes) {
  return g_read_limit.exchange(max_bytes == 0 ? kDefaultVariantBufferLimit : max_bytes);
}

extern "C" int QvMarshalVariants(BYTE** cursor, DWORD buffer_len, ...) {
  if (!cursor || (!*cursor && buffer_len)) return E_INVALIDARG;
  va_list args;
  va_start(args, buffer_len);
  uint64_t total = 0;
  HRESULT hr = S_OK;
  for (const VARIANT* v = va_arg(args, const VARIANT*); v && SUCCEEDED(hr);
       v = va_arg(args, const VARIANT*)) {
    DWORD size = 0;
    hr = Size(v, kVariantBufferOneDim, &size);
    total += size;
  }
  va_end(args);
  if (FAILED(hr)) return hr;
  if (total > buffer_len) return kTruncated;

  BYTE* p = *cursor;
  DWORD left = buffer_len;
  va_start(args, buffer_len);
  for (const VARIANT* v = va_arg(args, const VARIANT*); v && SUCCEEDED(hr);
       v = va_arg(args, const VARIANT*))
    hr = Write(v, kVariantBufferOneDim, &p, &left);
  va_end(args);
  if (SUCCEEDED(hr)) *cursor = p;
  return SUCCEEDED(hr) ? 0 : hr;
}

extern "C" int QvUnmarshalVariants(const BYTE** cursor, DWORD buffer_len, ...) {
  if (!cursor || (!*cursor && buffer_len)) return E_INVALIDARG;
  const BYTE* p = *cursor;
  DWORD left = buffer_len;
  HRESULT hr = S_OK;
  va_list args;
  va_start(args, buffer_len);
  for (VARIANT* v = va_arg(args, VARIANT*); v; v = va_arg(args, VARIANT*)) {
    if (SUCCEEDED(hr)) {
      hr = Read(&p, &left, kVariantBufferOneDim, v);
    } else {
      std::memset(v, 0, sizeof *v);
    }
  }
  va_end(args);
  if (FAILED(hr)) {
    // Release what was read before the refusal, so the caller holds nothing.
    va_start(args, buffer_len);
    for (VARIANT* v = va_arg(args, VARIANT*); v; v = va_arg(args, VARIANT*)) VariantClear(v);
    va_end(args);
    return hr;
  }
  *cursor = p;
  return 0;
}
