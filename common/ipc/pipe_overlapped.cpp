#include "common/ipc/pipe_overlapped.h"

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

namespace zyl {

CPipeOverlapped::CPipeOverlapped(HANDLE event) : OVERLAPPED{}, m_ownsEvent(event == nullptr) {
  hEvent = event ? event : CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CPipeOverlapped::~CPipeOverlapped() {
  if (m_ownsEvent && hEvent) CloseHandle(hEvent);
}

}  // namespace zyl
