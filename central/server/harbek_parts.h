// The parts of the central-communication server as the singleton
// (CQvEPhysRPCServer) sees them: the server stub of one installed
// application server and the protocol listener of one protocol, each made
// through a factory so that the full classes (server stub, listener) plug
// in without changing the singleton.
//
// Ownership: both are reference counted (AddRef/Release, made with one
// reference for the caller of the factory). The singleton's server-stub map
// and listener table hold one reference per entry. Threads: every
// operation may be called from any thread; each implementation locks
// itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

struct IHarbekNotify;
class CQvEPhysRPCServer;

// Server-stub IDs 0 to 65519; 0xFFFF is "no server".
inline constexpr uint16_t kNoServerStub = 0xFFFF;
inline constexpr uint16_t kServerStubIdLimit = 65520;
// Protocol ids 0 to 31, flag 1 << id.
inline constexpr uint16_t kProtocolCount = 32;
inline constexpr DWORD kProtocolRpc = 0x1;
inline constexpr DWORD kProtocolTcp = 0x2;
inline constexpr DWORD kProtocolHttp = 0x4;
inline constexpr DWORD kProtocolShm = 0x8;
inline constexpr DWORD kRemoteProtocols = kProtocolRpc | kProtocolTcp | kProtocolHttp;

// Who installed an application server: taken from the kernel's peer
// credentials of the installing call, never from what the application says.
struct ApplicationIdentity {
  uint32_t process_id = 0xFFFFFFFF;
  uid_t user_id = static_cast<uid_t>(-1);
};

// The server stub of one installation.
class IServerStubCore {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  virtual uint16_t GetID() const = 0;
  // The application's UUID text ("" when it has none): names the
  // installation; a second installation with the same text replaces it.
  virtual const std::u16string& GetUuid() const = 0;
  virtual const ApplicationIdentity& GetIdentity() const = 0;
  // The application's sink (no reference added).
  virtual IHarbekNotify* GetNotify() const = 0;
  // The flags of the last InstallService request, and the protocols the
  // stub is installed on now.
  virtual DWORD GetRequestedFlags() const = 0;
  virtual DWORD GetInstalledFlags() const = 0;

  // Installs on the effective protocols of `requested` under the settings
  // read now (CQvEPhysRPCServer::EffectiveProtocols); a protocol that is no
  // longer effective is left. Fails when no protocol could be installed.
  virtual HRESULT InstallService(DWORD requested, bool remote) = 0;
  // Leaves every listener, drops every client and releases the listeners no
  // installation uses any more.
  virtual HRESULT Rundown() = 0;
  // Drops the clients of one protocol (its listener is going away).
  virtual void RundownPal(uint16_t protocol_id) = 0;
  // One connected client's information (dwInfoFlag table of the server).
  virtual HRESULT GetClientInfo(uint16_t client_id, DWORD info_flag, VARIANT* out) = 0;
  // The stub's own lines of the status report ("\r\n" after each).
  virtual void WriteStatus(std::u16string* report) = 0;

 protected:
  virtual ~IServerStubCore() = default;
};

// The protocol listener of one protocol id.
class IOnePALServerCore {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  virtual uint16_t GetProtocolId() const = 0;
  virtual DWORD GetProtocolFlag() const = 0;
  // The provider's protocol name ("" before the provider is bound).
  virtual std::u16string GetProtocolName() const = 0;
  // Binds the provider and starts listening; a failure leaves nothing
  // running.
  virtual HRESULT StartListen() = 0;
  // Stops listening, drops the physical connections and unbinds.
  virtual HRESULT Rundown() = 0;
  // Server stubs installed on this listener.
  virtual HRESULT AddServerStub(IServerStubCore* stub) = 0;
  virtual HRESULT RemoveServerStub(uint16_t stub_id) = 0;
  virtual LONG GetInstalledServerCount() const = 0;
  // The listener's lines of the status report ("\r\n" after each).
  virtual void WriteStatus(std::u16string* report) = 0;

 protected:
  virtual ~IOnePALServerCore() = default;
};

// Factories: each returns a new object with one reference, or null.
using ServerStubFactory = IServerStubCore* (*)(uint16_t stub_id, IHarbekNotify* notify,
                                               const std::u16string& uuid,
                                               const ApplicationIdentity& identity,
                                               CQvEPhysRPCServer* owner);
using OnePALServerFactory = IOnePALServerCore* (*)(uint16_t protocol_id, DWORD protocol_flag,
                                                   CQvEPhysRPCServer* owner);

// The transport allocator that every provider gets: plain heap memory;
// size 0 gives null.
void* HarbekTransportAlloc(DWORD size);
void HarbekTransportFree(void* buffer);
