// CASHandling: the module's two providers of the AS connection watch.
//
// "Ostlin": the AS connections of the runtime's data manager. Setup reads
// the channels to ignore ("Conn#..." values of the omitted-connections
// key; an empty channel is ignored too), registers the provider with a
// watch of this process and builds the connection list: every connection of
// the data manager on a channel not ignored is registered with the data
// manager (a state-change callback each) and given to the watch with its
// state (data manager 0 → 1 in order, else 2 disturbed). Online edits add
// or remove single connections; Release clears the list.
//
// "NICs": the plant-bus adapters named in "AnlagenBusLanMac" (MACs
// separated by ";"): added and removed as the setting changes, their states
// (ping library adapter states: 0, 5 → 0 not known; 2, 4 → 2 disturbed;
// 1, 3, 6, 7 → 1 in order) given to the watch, also a state that arrived
// before its MAC was configured. An empty setting removes the provider.
//
// After each change of the watch the counts reach the module (PostASInput).
//
// Locks, in this order: adapter list, adapter watch, adapter states; the
// connection list's lock is never held while calling the watch or the data
// manager. Threads: any.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "redundancy/control/dm_rt_callbacks.h"

namespace zyl::redundancy {

class IASHandlingHost : public IModuleSink {
 public:
  virtual bool Standalone() = 0;
  // WM_AS_INPUT with the reporting providers and the connections in order.
  virtual void PostASInput(LONG providers, DWORD good) = 0;

 protected:
  ~IASHandlingHost() = default;
};

class CASHandling final : public IDmRtConnHost {
 public:
  explicit CASHandling(IASHandlingHost* host);
  ~CASHandling();
  CASHandling(const CASHandling&) = delete;
  CASHandling& operator=(const CASHandling&) = delete;

  // The runtime provider over the data manager's connection interface.
  HRESULT Setup(IQvDmRtConnState* data_manager);
  // Clears the list, releases the online-edit registration and the
  // provider.
  void Release();
  bool Active() const;

  // Empty name: the whole list (rebuilt on add, cleared on remove).
  HRESULT EnumASConnections(const std::u16string& name, bool add) override;

  void UpdateAdapterProvider();
  void ReleaseAdapterProvider();
  void AdapterState(const std::u16string& mac, DWORD state);

  // The names of the connection list, in order.
  std::vector<std::u16string> ConnectionNames();

  // IDmRtConnHost.
  bool StoreConnectionState(const std::u16string& name, LONG state) override;
  IASConnectionWatch* RuntimeProvider(LONG* cookie) override;
  void Trace(DWORD level, const std::string& line) override { host_->Trace(level, line); }
  void ErrorTrace(const std::string& line) override { host_->ErrorTrace(line); }
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override {
    return host_->RaiseAlarm(number, texts);
  }

 private:
  struct Connection {
    std::u16string name;
    std::u16string channel;
    LONG state = 0;
    LONG cookie = 0;
  };

  void TraceF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool ChannelOf(const std::u16string& name, std::u16string* channel);
  bool Omitted(const std::u16string& channel) const;
  HRESULT RegisterOne(const std::u16string& name, const std::u16string& channel, LONG state, Connection* out);
  void ToWatch(bool add, const std::vector<std::u16string>& names, const std::vector<LONG>& states);
  void UpdateAdapter(const std::u16string& mac);  // under the adapter-watch lock

  IASHandlingHost* const host_;
  IQvDmRtConnState* data_manager_ = nullptr;
  std::vector<std::u16string> omitted_;
  LONG online_edit_cookie_ = 0;
  bool active_ = false;

  mutable std::mutex connections_lock_;
  std::vector<Connection> connections_;
  IASConnectionWatch* runtime_watch_ = nullptr;  // guarded by connections_lock_
  LONG runtime_cookie_ = 0;

  std::mutex adapter_list_lock_;
  std::vector<std::u16string> adapters_;
  std::mutex adapter_watch_lock_;
  IASConnectionWatch* adapter_watch_ = nullptr;
  LONG adapter_cookie_ = 0;
  std::mutex adapter_state_lock_;
  std::map<std::u16string, DWORD> adapter_states_;
};

}  // namespace zyl::redundancy
