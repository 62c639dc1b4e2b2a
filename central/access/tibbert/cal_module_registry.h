// ModuleRegistry: numbers for the connection modules of the process, so
// that callbacks (the RPC object's notifications, the local shortcut's
// handler) reach a module by a number that does not keep it alive.
// SendIdCounter: the send ids of the client access layer (2, 3, ...,
// 65520, 1, 2, ...).
//
// One of each per process. Threads: any; each has its own lock. A
// registered module carries one reference for its entry; Find hands out a
// new reference.
#pragma once

#include <cstdint>
#include <map>

#include "common/base/ubx_critical_section.h"

class CCALClientModul;

class ModuleRegistry {
 public:
  static ModuleRegistry& Instance();
  // Enters the module unless it has an id; returns its id.
  uint32_t Register(CCALClientModul* module);
  void Unregister(CCALClientModul* module);
  // The module with a new reference, or null.
  CCALClientModul* Find(uint32_t id);

 private:
  CUbxCriticalSection lock_;
  std::map<uint32_t, CCALClientModul*> modules_;
  uint32_t next_id_ = 1;
};

class SendIdCounter {
 public:
  static uint16_t Next();
};
