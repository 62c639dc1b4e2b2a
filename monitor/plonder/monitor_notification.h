// MonitorNotification: a checked copy of one message that the monitor sends
// on a lasting pipe connection. A message is taken only when it holds at
// least the header, a length that the message covers and the whole record of
// its family (application 312, host 700, adapter 1396 bytes); the copy has
// exactly that record with every text field terminated. Anything else is
// refused and nothing of it is read beyond its length.
#pragma once

#include <cstdint>

#include "monitor/vigrem/adapter_record.h"
#include "monitor/vigrem/monitor_telegram.h"

namespace plonder {

// Terminates every text field of a record copied out of a table or a pipe.
void TerminateTexts(vigrem::CPingHost& record);
void TerminateTexts(vigrem::CAdapter& record);
void TerminateTexts(vigrem::CApplication& record);

class MonitorNotification {
 public:
  MonitorNotification();
  // False for a message that is no whole record of a known family.
  bool take(const void* data, DWORD length);

  uint32_t family() const { return u_.header.m_dwFamily; }
  uint32_t opcode() const { return u_.header.m_dwOpcode; }
  DWORD size() const { return size_; }
  const void* data() const { return &u_; }

 private:
  union Record {
    vigrem::MonitorTelegramHeader header;
    vigrem::CApplication application;
    vigrem::CPingHost host;
    unsigned char adapter[vigrem::kAdapterSize];
    Record() {}
  } u_;
  DWORD size_ = 0;
};

}  // namespace plonder
