#include "proxystub/core/gen_mux_config.h"

#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/core/tlb_interface.h"
#include "proxystub/core/tlb_type_lib.h"

namespace zyl::ferrox {
namespace {

struct KnownName {
  IID iid;
  const char16_t* name;
};

const KnownName kNames[] = {
    {IID_IGenericUnknown, u"IGenericUnknown"},
    {IID_IUnknown, u"IUnknown"},
    {IID_IDispatch, u"IDispatch"},
    {{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}}, u"IConnectionPoint"},
    {{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}},
     u"IConnectionPointContainer"},
    {{0x00000003, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, u"IMarshal"},
    {{0x0000001B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, u"IStdIdentity"},
    {{0x00000018, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, u"IStdMarshalInfo"},
    {{0x00000019, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, u"IExternalConnection"},
    {{0x1C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}}, u"ICallFactory"},
    {GUID{}, u"IID_NULL"},
};

}  // namespace

CGenMuxConfig::CGenMuxConfig() { libraries_.push_back(CTLBTypeLib::CreateBuiltIn(this)); }

CGenMuxConfig::~CGenMuxConfig() { UnloadAll(); }

bool CGenMuxConfig::GetTypeLibInfo(const IID&, GUID* libid, USHORT* major, USHORT* minor, LCID* lcid,
                                   std::u16string* path) {
  if (libid) *libid = GUID{};
  if (major) *major = 0;
  if (minor) *minor = 0;
  if (lcid) *lcid = 0;
  if (path) path->clear();
  return false;
}

std::u16string CGenMuxConfig::GetInterfaceName(const IID& iid) {
  for (const KnownName& n : kNames)
    if (n.iid == iid) return n.name;
  return platform::FormatGuid(iid);
}

CTLBInterface* CGenMuxConfig::Search(const IID& iid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (CTLBTypeLib* lib : libraries_)
    if (CTLBInterface* found = lib->FindInterface(iid)) return found;
  return nullptr;
}

CTLBInterface* CGenMuxConfig::GetInterface(const IID& asked) {
  const IID& iid = asked == IID_IUnknown ? IID_IGenericUnknown : asked;
  if (CTLBInterface* found = Search(iid)) return found;
  return LoadTypeLibFor(iid);
}

CTLBInterface* CGenMuxConfig::LoadTypeLibFor(const IID& iid) {
  GUID libid{};
  USHORT major = 0, minor = 0;
  LCID lcid = 0;
  std::u16string path;
  if (!GetTypeLibInfo(iid, &libid, &major, &minor, &lcid, &path)) return nullptr;
  CTLBTypeLib* lib = path.empty() ? CTLBTypeLib::CreateFromRegistry(this, libid, major, minor, lcid)
                                  : CTLBTypeLib::CreateFromPath(this, path);
  if (FAILED(lib->Parse())) {
    lib->Release();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    libraries_.push_back(lib);
  }
  return lib->FindInterface(iid);
}

HRESULT CGenMuxConfig::AddTypeLibrary(const std::u16string& path) {
  CTLBTypeLib* lib = CTLBTypeLib::CreateFromPath(this, path);
  HRESULT hr = lib->Parse();
  if (FAILED(hr)) {
    lib->Release();
    return hr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  libraries_.push_back(lib);
  return S_OK;
}

void CGenMuxConfig::UnloadAll() {
  std::vector<CTLBTypeLib*> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(libraries_);
  }
  for (CTLBTypeLib* lib : taken) {
    lib->Clear();
    lib->Release();
  }
}

QvMuxUnknown* CGenMuxConfig::CreateMuxUnknown(const IID& iid, IDispatch* owner,
                                              CProxyStubWorkBase* work) {
  ComPtr<CTLBInterface> description = ComPtr<CTLBInterface>::Attach(GetInterface(iid));
  if (!description) return nullptr;
  return QvMuxUnknown::Create(owner, description.get(), work);
}

void CGenMuxConfig::SetCallModes(const VARIANT* options) {
  if (!options || options->vt != (VT_ARRAY | VT_VARIANT) || !options->parray) return;
  SAFEARRAY* a = options->parray;
  if (SafeArrayGetDim(a) != 2) return;
  LONG line_lo = 0, line_hi = -1, elem_lo = 0, elem_hi = -1;
  if (FAILED(SafeArrayGetLBound(a, 1, &line_lo)) || FAILED(SafeArrayGetUBound(a, 1, &line_hi)) ||
      FAILED(SafeArrayGetLBound(a, 2, &elem_lo)) || FAILED(SafeArrayGetUBound(a, 2, &elem_hi)))
    return;
  for (LONG line = line_lo; line <= line_hi; ++line) {
    LONG index[2] = {line, elem_lo};
    void* p = nullptr;
    if (FAILED(SafeArrayPtrOfIndex(a, index, &p))) continue;
    const VARIANT* head = static_cast<const VARIANT*>(p);
    IID iid;
    if (head->vt != VT_BSTR || !head->bstrVal ||
        !platform::ParseGuid(std::u16string_view(head->bstrVal, SysStringLen(head->bstrVal)), &iid))
      continue;
    if (call_modes_.count(iid)) continue;  // the first line wins
    std::map<int, uint32_t>& modes = call_modes_[iid];
    for (LONG e = elem_lo + 1; e <= elem_hi; ++e) {
      index[1] = e;
      if (FAILED(SafeArrayPtrOfIndex(a, index, &p))) break;
      const VARIANT* v = static_cast<const VARIANT*>(p);
      if (v->vt == VT_EMPTY) break;
      if (v->vt == VT_I4) modes[v->lVal] = 0;
    }
  }
}

void CGenMuxConfig::SetCallMode(const IID& iid, int position, uint32_t mode) {
  auto it = call_modes_.find(iid);
  if (it == call_modes_.end()) return;
  auto m = it->second.find(position);
  if (m != it->second.end()) m->second = mode;
}

uint32_t CGenMuxConfig::CallModeOf(const IID& iid, int position) const {
  auto it = call_modes_.find(iid);
  if (it == call_modes_.end()) return 0;
  auto m = it->second.find(position);
  return m == it->second.end() ? 0 : m->second;
}

const std::map<int, uint32_t>* CGenMuxConfig::CallModesOf(const IID& iid) const {
  auto it = call_modes_.find(iid);
  return it == call_modes_.end() ? nullptr : &it->second;
}

}  // namespace zyl::ferrox
