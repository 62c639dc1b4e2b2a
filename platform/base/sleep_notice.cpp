/*
 * Keeps one callback with its context in a thread-local slot, so setting and running need no lock.
 */
#include "platform/base/sleep_notice.h"

namespace zyl::platform {
namespace {

struct Notice {
  SleepNotice callback = nullptr;
  void* context = nullptr;
};

thread_local Notice t_notice;

}  // namespace

void SetSleepNotice(SleepNotice notice, void* context) { t_notice = {notice, context}; }

void RunSleepNotice() {
  if (t_notice.callback == nullptr) return;
  // The copy keeps the callback usable once the slot is emptied; a notice that the callback sets
  // itself then stays for the next sleep.
  const Notice notice = t_notice;
  t_notice = {};
  notice.callback(notice.context);
}

}  // namespace zyl::platform
