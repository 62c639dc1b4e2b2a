// CCDCMap: the string map object (class CDCMap, ICDCMap). Keys and values
// are kept in upper case, so lookups ignore case; each key once.
//
// Positions: a position is the 1-based index of an entry in the entry
// vector, 0 for none. GetNextAssoc checks it against the current entries,
// so a position that a change made stale (the map shrank, or was emptied)
// answers nothing and 0 instead of reaching memory that is gone. Removing
// an entry moves the last entry into its place, so an iteration across
// changes may miss or repeat entries, as the interface allows.
//
// Threads: any (threading model Both); every method runs under the
// object's lock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distconfig.h"
#include "distribution/config/mirrick_module.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/error_support.h"
#include "platform/comkit/object.h"

namespace zyl::mirrick {

class CCDCMap : public zyl::com::ObjectRoot,
                public zyl::com::DualInterface<ICDCMap, kDistConfLibrary>,
                public zyl::com::SupportErrorInfo<ICDCMap> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ICDCMap>,
                                            zyl::com::ImplementsVia<IDispatch, ICDCMap>,
                                            zyl::com::Implements<ISupportErrorInfo>>;

  STDMETHODIMP RemoveAll() override;
  STDMETHODIMP RemoveKey(BSTR key, LONG* removed) override;
  STDMETHODIMP GetCount(INT* count) override;
  STDMETHODIMP Lookup(BSTR key, BSTR* value, LONG* found) override;
  STDMETHODIMP SetAt(BSTR key, BSTR value) override;
  STDMETHODIMP GetStartPosition(LONG* position) override;
  STDMETHODIMP GetNextAssoc(LONG* position, BSTR* key, BSTR* value) override;

 private:
  std::mutex lock_;
  std::vector<std::pair<std::u16string, std::u16string>> entries_;  // guarded by lock_
  std::unordered_map<std::u16string, size_t> index_;                 // key -> entries_ index; lock_
};

}  // namespace zyl::mirrick
