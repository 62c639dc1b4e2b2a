// The narrow interfaces through which the agent's discovery cycle and its
// telegram interpreter reach what the agent service around them provides:
// the advised event sinks, the command path for commands and replies that
// arrive by telegram, and the network-isolation flag.
#pragma once

#include "platform/base/types.h"

namespace zyl::agent {

// Discovery event identifiers handed to the advised sinks.
inline constexpr LONG kObjectCreated = 1;
inline constexpr LONG kObjectUpdated = 2;
inline constexpr LONG kObjectRemoved = 3;
inline constexpr LONG kComputerStartup = 4;
inline constexpr LONG kComputerShutdown = 5;
inline constexpr LONG kComputerDisconnected = 6;
inline constexpr LONG kComputerReconnected = 7;
inline constexpr LONG kNetCableConnected = 8;
inline constexpr LONG kNetCableDisconnected = 9;

// Fires one discovery event with its XML to every advised sink.
class IDiscoveryEventSink {
 public:
  virtual void FireDiscoveryEvent(LONG event, const WCHAR* xml) = 0;

 protected:
  ~IDiscoveryEventSink() = default;
};

// Commands ("UBXCommand", "RemoteNotifyPackageUpdate",
// "RemoteValidatePackage") and command replies that other agents sent.
class ICommandPath {
 public:
  // Takes a copy of the text and runs it later, off the calling thread.
  virtual HRESULT QueueCommand(const WCHAR* text) = 0;
  // Hands a reply to the local caller that waits for it.
  virtual HRESULT HandOverReply(const WCHAR* text) = 0;

 protected:
  ~ICommandPath() = default;
};

// True while a network isolation (adapter disable and enable) runs.
class IIsolationFlag {
 public:
  virtual bool IsolationInProgress() = 0;

 protected:
  ~IIsolationFlag() = default;
};

}  // namespace zyl::agent
