// What the RPC handler asks of the module that owns it and of the
// redundancy driver: two narrow interfaces, implemented by the program (the
// driver's side by CDriverPort over CRedundancyDriver) and faked by tests.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

class CDiagnosisBase;

namespace zyl::redundancy {

class CRedundancyDriver;

// The driver as the RPC handler sees it. Link arguments: 1 connected, 0
// lost, -1 unchanged; a count of -1 leaves the multi-client count alone.
class IRPCDriverPort {
 public:
  // The driver's object lock (re-entrant).
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual void RPCInput(int partner_client_link, int partner_server_link, int count,
                        bool network) = 0;
  virtual void PartnerInput(const WCHAR* text, size_t length, int source) = 0;
  // The count of unanswered partner checks.
  virtual void ResetPending() = 0;
  virtual void SetPending() = 0;
  virtual void CounselorUpdate(bool partner_lost) = 0;
  virtual int ExtendedState(DWORD peer_version) = 0;
  virtual bool FaultPostponed() = 0;
  // The driver's network input (for the adapter-callback trace).
  virtual bool NetworkInput() = 0;

 protected:
  ~IRPCDriverPort() = default;
};

class IRPCHandlerOwner {
 public:
  // May be null.
  virtual CDiagnosisBase* Diagnosis() = 0;
  // A thread message to the module's main thread; false when not posted.
  virtual bool PostToMain(UINT message, WPARAM wparam, LPARAM lparam) = 0;
  // The application string of the state messages; false while the module
  // has no application list.
  virtual bool ApplicationString(std::u16string* out) = 0;
  // Null while there is no driver.
  virtual IRPCDriverPort* DriverPort() = 0;
  // The partner's version as last heard (0: none yet), for the form of what
  // goes to the partner.
  virtual DWORD PartnerVersion() = 0;
  // Every adapter event of the ping library (the plant-bus adapters of the
  // AS handling among them), before the handler looks at the system's own.
  // An owner without adapter providers lets them pass.
  virtual void AdapterState(const WCHAR*, DWORD) {}

 protected:
  ~IRPCHandlerOwner() = default;
};

// IRPCDriverPort over the redundancy driver.
class CDriverPort final : public IRPCDriverPort {
 public:
  explicit CDriverPort(CRedundancyDriver* driver) : driver_(driver) {}
  void Lock() override;
  void Unlock() override;
  void RPCInput(int partner_client_link, int partner_server_link, int count, bool network) override;
  void PartnerInput(const WCHAR* text, size_t length, int source) override;
  void ResetPending() override;
  void SetPending() override;
  void CounselorUpdate(bool partner_lost) override;
  int ExtendedState(DWORD peer_version) override;
  bool FaultPostponed() override;
  bool NetworkInput() override;

 private:
  CRedundancyDriver* driver_;
};

}  // namespace zyl::redundancy
