// CAdapterStatus: one CAdapter record per network adapter of the computer in
// the adapter map (CShmAdapterMap, keyed by the hardware-address text), with
// a connect state derived from the link state of every driver instance that
// carries the adapter's address and from the adapter's IP address:
// 2 (disconnected) when no instance has link, or when one has but the
// address is not usable; 1 when every instance has link; 6 when some have
// and some have not (redundancy lost).
//
// Sources: the adapter list (CAdapterInfoList), the management classes
// MSNdis_EthernetCurrentAddress and MSNdis_MediaConnectStatus (driver
// instance -> address, link state), the "Bind" values of the file-server
// and file-client services (a missing value counts as bound). Events come
// from CAdapterNotifier: a cable event recalculates that instance's adapter
// and announces a change (fireAdapterInfo; an instance not met before makes
// the driver instances be read again); an address-table change runs the
// removal, addition and IP-change passes (fireIPChange for a changed
// address). Removed adapters and address changes are also reported to the
// event log as warnings.
//
// A failed read of the adapter list removes nothing and changes nothing.
// Announcements, event-log reports and DHCP renewals happen after the map's
// mutex is released, from copies of the records.
//
// A class that implements the two fire operations stops the notifier
// (cleanUp or CAdapterNotifier::stop) in its own destructor.
//
// Threads: the notifier thread (events), pipe threads (requests), the
// service thread (init, recheckInvalidIPs, cleanUp). Lock order: the map's
// mutex, then m_lock (the info items); never the reverse.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/vigrem/adapter_notifier.h"
#include "monitor/vigrem/adapter_record.h"

namespace vigrem {

class CAdapterInfoList;

class CAdapterStatus : public CAdapterNotifier {
 public:
  CAdapterStatus();
  ~CAdapterStatus() override;

  // Clears the map, adds the present adapters, starts the notifier.
  HRESULT init();
  // Stops the notifier and forgets the info items; 0. The map is closed
  // with the object.
  HRESULT cleanUp();
  // Fills `out` with the adapter of `mac` (recalculated; a change is stored,
  // not announced); out->m_dwOpcode becomes 100581 in any case.
  // S_OK or 0x80070490.
  HRESULT getMacStatus(const WCHAR* mac, CAdapter* out);
  HRESULT updateShmAdapterList();
  int getAdapterCount();
  // The first record whose position is `position`: S_OK or 0x80070490.
  HRESULT getNthAdapter(int position, CAdapter* out);
  // checkIPChange when a connected adapter has an unusable address; false
  // when it found a change.
  bool recheckInvalidIPs();

  void onCableEvent(const WCHAR* instanceName) override;
  void onIPChanged() override;
  void onTimeout() override {}

  // The owner's announcements: the record with opcode 100588, and an IP
  // change (the owner sends a copy with opcode 100589).
  virtual void fireAdapterInfo(CAdapter* record) = 0;
  virtual void fireIPChange(CAdapter* record) = 0;

  // Whether the address text is usable (not empty, dotted, not "0." nor
  // "127.0.0.1").
  static bool isValidIP(const WCHAR* ip);
  // Whether `service`'s "Bind" value lists `guid`; true when there is no
  // such value.
  static bool isBoundToService(const WCHAR* guid, const WCHAR* service);

 protected:
  // What a pass found to do once the map's mutex is released.
  struct Deferred {
    std::vector<CAdapter> status_changed;  // onMacConnectStatusChanged
    std::vector<CAdapter> ip_changed;      // fireIPChange
    std::vector<std::u16string> warnings;  // event log
  };

  // One snapshot of the adapter list (tests make it fail).
  virtual HRESULT loadAdapterList(CAdapterInfoList* list);

  bool checkNewAdapter();
  bool checkRemovedAdapter();
  bool checkIPChange();
  HRESULT updateMSNdis_EthernetCurrentAddress();
  void getOverallMediaConnectStatus();
  // The step on one record; true when its state changed.
  bool recalcMacConnectStatus(CAdapter& record);
  HRESULT recalcMacConnectStatus(const WCHAR* mac, CAdapter* out, bool* changed);
  void onMacConnectStatusChanged(CAdapter* record);
  HRESULT execRenewIP(int ifIndex);
  bool hasInvalidIPOnConnectedAdapters();

 private:
  bool checkIPChangeLocked(const CAdapterInfoList& list, Deferred* deferred);
  void runDeferred(Deferred& deferred);
  std::u16string getMacByInstanceName(const WCHAR* instanceName);

  struct InfoItem {
    std::u16string mac;
    bool connected = true;
  };
  std::mutex m_lock;  // the info items
  std::map<std::u16string, InfoItem> m_items;
  CShmAdapterMap m_map;
};

}  // namespace vigrem
