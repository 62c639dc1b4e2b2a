// The notification callbacks of the ping library, registered with the
// monitor pipe client (QvServiceComm) by the callback exports:
//   CAdapterCallback  (family 100579) adapter state and address changes,
//                     in the new form (state and texts) or the old one (an
//                     AdapterEventRecord of the local product adapter);
//   CAppCallback      (family 78579) supervised applications, filtered by
//                     name;
//   CHostCallback     (family 89579) reachability of a list of hosts whose
//                     life-beat supervision it starts at the monitor (again
//                     after the monitor restarted) and stops when it goes.
// Each object is the registration handle its export hands out. Deliveries
// come on the pipe client's reader thread with checked, terminated records.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "monitor/plonder/monitor_pipe_client.h"
#include "monitor/plonder/plonder_exports.h"
#include "monitor/plonder/shared_maps.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/oleaut/variant.h"

namespace plonder {

// What an old-form adapter callback receives: valid during the call only.
struct AdapterEventRecord {
  DWORD connected;  // 1 when the state is 1
  VARIANT* description;
  VARIANT* mac;
  VARIANT* address;
  VARIANT* gateway;
};

class CAdapterCallback : public MonitorCallback {
 public:
  // One of the two forms; the other is null.
  CAdapterCallback(PlonderAdapterCallback callback, PlonderWmiCallback old_form, ULONG64 context);
  ~CAdapterCallback() override;

  void fire(const void* message, DWORD length) override;
  // The adapters of the shared adapter map in entry-number order, each with
  // its initial state (1 -> 3, 2 -> 4, 0 -> 5, 6 -> 7), on the calling thread.
  void firstNotification(SharedMaps& maps = SharedMaps::Get());
  // The previous state of the record being delivered now, else 0.
  DWORD oldStatus() const;

 private:
  void deliverOldForm(const vigrem::CAdapter& record, int32_t status);

  std::atomic<const vigrem::CAdapter*> delivering_{nullptr};
  PlonderAdapterCallback callback_;
  PlonderWmiCallback old_form_;
  ULONG64 context_;
};

// The initial form of an adapter state.
int32_t InitialAdapterState(int32_t state);

class CAppCallback : public MonitorCallback {
 public:
  // `names`: "*" for every application, else names separated by ',', ';',
  // blanks or tabs (case does not matter).
  CAppCallback(const WCHAR* names, PlonderApplicationCallback callback, ULONG64 context);
  ~CAppCallback() override;

  void fire(const void* message, DWORD length) override;
  const std::u16string& filter() const { return filter_; }

 private:
  std::u16string filter_;  // "*" or ";NAME1;NAME2;"
  PlonderApplicationCallback callback_;
  ULONG64 context_;
};

class CHostCallback : public MonitorCallback {
 public:
  // `hosts`: names separated by ',', ';', blanks or tabs. Each name is
  // resolved and its supervision started; `callback` hears of each at once
  // (address "?.?.?.?" and 0 for a name that does not resolve, which is then
  // dropped; for the others 1 when the monitor took the host on and its ping
  // answered, else 0).
  CHostCallback(const WCHAR* hosts, PlonderHostCallback callback, ULONG64 context);
  // Stops every supervision it started.
  ~CHostCallback() override;

  void fire(const void* message, DWORD length) override;
  void onReconnected() override;
  size_t hosts() const { return hosts_.size(); }

 private:
  struct Host {
    std::u16string name;
    DWORD address;
  };
  HRESULT sendHost(const Host& host, uint32_t opcode, HRESULT* answer = nullptr);

  std::vector<Host> hosts_;
  PlonderHostCallback callback_;
  ULONG64 context_;
};

// The names of a list separated by ',', ';', blanks and tabs; empty names
// skipped.
std::vector<std::u16string> SplitNames(const WCHAR* list);

}  // namespace plonder
