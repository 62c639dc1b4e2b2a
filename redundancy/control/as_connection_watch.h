// CASConnectionWatch: the class ASConnectionWatch, through which providers
// (the module itself, and other programs) report their AS connections and
// their states: a provider registers under a name, adds and removes
// connection names and updates their states (1 in order, 2 disturbed, 0 not
// known). The tables are process-wide: provider name → cookie, and cookie →
// connection name → state; cookies count up from 0 and are never reused.
// Each object holds at most one provider and unregisters it when it goes.
//
// After every change the module is told (the AS count report): the
// process-wide report function, called after the tables' lock is released.
// CountASConnections gives what it reports.
//
// Names and states come from other processes: one call carries at most
// kMaxConnectionsPerCall of them; a larger array is refused with
// E_INVALIDARG and a trace line (the process-wide trace function).
//
// Threads: any; one process-wide lock serialises the tables.
#pragma once

#include <string>

#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "tandrel.h"

namespace zyl::redundancy {

inline constexpr zyl::com::TypeLibrary kWatchTypeLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

// Providers that report (at least one connection, none with state 0) and
// connections in order (state 1), over all providers.
struct ASCounts {
  LONG providers = 0;
  DWORD good = 0;
};
ASCounts CountASConnections();

// The module's AS count report (null: none). Returns the previous one.
using ASReportFunction = void (*)(void* context);
void SetASReport(ASReportFunction report, void* context);

// Where the watch traces refused input (null: nowhere).
using ASTraceFunction = void (*)(void* context, const std::string& line);
void SetASTrace(ASTraceFunction trace, void* context);

inline constexpr LONG kMaxConnectionsPerCall = 10000;

class CASConnectionWatch : public zyl::com::ObjectRoot,
                           public zyl::com::DualInterface<IASConnectionWatch, kWatchTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IASConnectionWatch>,
                                            zyl::com::ImplementsVia<IDispatch, IASConnectionWatch>>;

  void FinalRelease() override;

  STDMETHODIMP RegisterProvider(BSTR name, LONG* cookie) override;
  STDMETHODIMP UnregisterProvider(LONG cookie) override;
  STDMETHODIMP Add(LONG cookie, VARIANT names, VARIANT* errors) override;
  STDMETHODIMP Remove(LONG cookie, VARIANT names, VARIANT* errors) override;
  STDMETHODIMP Update(LONG cookie, VARIANT names, VARIANT states, VARIANT* errors) override;

 private:
  enum class Change { kAdd, kRemove, kUpdate };
  HRESULT Apply(Change change, LONG cookie, const VARIANT& names, const VARIANT* states, VARIANT* errors);

  bool has_provider_ = false;
  LONG cookie_ = 0;
};

}  // namespace zyl::redundancy
