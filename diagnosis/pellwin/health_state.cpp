/*
 * Stores each report from the application as one unit and hands it out the same way, with one lock
 * joining the state, its text and the reported flag.
 */
#include "diagnosis/pellwin/health_state.h"

#include <cstring>

namespace AHC {

void CHealthState::SetApplicationState(int state, const char* text) {
  Lock();
  m_errorText[0] = '\0';
  m_reported = true;
  m_appState.store(state);
  if (text != nullptr) {
    strncpy(m_errorText, text, kMaxErrorText);
    // strncpy adds no terminator when it fills its limit: a text of 300 characters occupies
    // indexes 0 to 254, so index 255 is ended here.
    m_errorText[kMaxErrorText] = '\0';
  }
  Unlock();
}

bool CHealthState::TakeReportedFlag() {
  Lock();
  bool reported = m_reported;
  m_reported = false;
  Unlock();
  return reported;
}

int CHealthState::ReadForHealthCheck(std::string* text) const {
  if (m_crashed.load()) {
    *text = kCrashText;
    return 2;
  }
  Lock();
  int state = m_appState.load();
  *text = m_errorText;
  Unlock();
  return state;
}

DWORD CHealthState::GetCheckPeriod() const {
  Lock();
  DWORD period = m_checkPeriod;
  Unlock();
  return period;
}

void CHealthState::SetCheckPeriod(DWORD period) {
  Lock();
  m_checkPeriod = period;
  Unlock();
}

}  // namespace AHC
