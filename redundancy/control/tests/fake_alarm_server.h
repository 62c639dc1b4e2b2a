// A stand-in for the runtime's alarm server: records each alarm that
// IAlarmData::Create receives and answers from a script of results (S_OK
// when the script is empty, or a fixed refusal for one message number).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostlin.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/rm_master_sink.h"

namespace zyl::redundancy::test {

// Turns the alarm calls of a client into plain records and answers them with results chosen by the
// test. Create reads element 0 of the parallel arrays into a ReceivedAlarm before it takes the
// lock, then picks the answer: the fixed refusal, the next script entry or S_OK. Alarms answered
// with a success code are kept and handed to on_alarm, while the call counter also rises for
// refused ones. Script and Refuse set the answers for later calls, and the readers copy the record
// under the same mutex.
struct ReceivedAlarm {
  LONG number = 0;
  LONG state = 0;
  std::u16string server;
  std::u16string computer;
  double time = 0;
  std::vector<std::u16string> texts;  // the process value's 11 texts, or none
};

// Gives an empty string for a null element or a failed read, such as an index out of bounds.
// SafeArrayGetElement hands out a new BSTR, so it is freed once copied.
inline std::u16string BstrElement(SAFEARRAY* array, LONG index) {
  BSTR text = nullptr;
  if (FAILED(SafeArrayGetElement(array, &index, &text)) || text == nullptr) return {};
  std::u16string result(text, SysStringLen(text));
  SysFreeString(text);
  return result;
}

// Reads element 0 of a VT_I4 array. Another variant type or a failed read leaves -1, which tells
// an unreadable number from a real 0.
inline LONG LongElement(const VARIANT& v) {
  LONG value = -1;
  LONG index = 0;
  if (V_VT(&v) == (VT_ARRAY | VT_I4)) SafeArrayGetElement(v.parray, &index, &value);
  return value;
}

class FakeAlarmServer : public zyl::com::ObjectRoot,
                        public zyl::com::DualInterface<IAlarmData, kOstlinTypeLibrary> {
 public:
  using Interfaces =
      zyl::com::InterfaceMap<zyl::com::Implements<IAlarmData>, zyl::com::ImplementsVia<IDispatch, IAlarmData>>;

  STDMETHODIMP Create(VARIANT servers, VARIANT numbers, VARIANT computers, VARIANT states, VARIANT times,
                      VARIANT values, VARIANT* errors) override {
    ReceivedAlarm alarm;
    alarm.number = LongElement(numbers);
    alarm.state = LongElement(states);
    if (V_VT(&servers) == (VT_ARRAY | VT_BSTR)) alarm.server = BstrElement(servers.parray, 0);
    if (V_VT(&computers) == (VT_ARRAY | VT_BSTR)) alarm.computer = BstrElement(computers.parray, 0);
    LONG index = 0;
    if (V_VT(&times) == (VT_ARRAY | VT_DATE)) SafeArrayGetElement(times.parray, &index, &alarm.time);
    if (V_VT(&values) == (VT_ARRAY | VT_VARIANT)) {
      VARIANT value;
      VariantInit(&value);
      SafeArrayGetElement(values.parray, &index, &value);
      if (V_VT(&value) == (VT_ARRAY | VT_BSTR)) {
        // The list gets 11 entries even from a shorter array, because a failed element read adds
        // an empty text. A reader that finds the list not empty may therefore use texts[1].
        for (LONG i = 0; i < 11; ++i) alarm.texts.push_back(BstrElement(value.parray, i));
      }
      VariantClear(&value);
    }
    if (errors != nullptr) VariantInit(errors);
    std::lock_guard hold(lock_);
    HRESULT hr = S_OK;
    // Tested before the script, so a refused alarm uses up no script entry. After Refuse(5,
    // E_FAIL) and Script({S_FALSE}), alarm 5 gets E_FAIL and a following alarm 6 gets S_FALSE,
    // which still counts as taken.
    if (alarm.number == refused_number_) {
      hr = refusal_;
    } else if (!script_.empty()) {
      hr = script_.front();
      script_.pop_front();
    }
    if (SUCCEEDED(hr)) {
      received_.push_back(alarm);
      // lock_ is held here, so the callback must not call Received, Numbers or Calls, which lock
      // the same mutex.
      if (on_alarm) on_alarm(alarm);
    }
    ++calls_;
    return hr;
  }

  // Called (under the server's lock) for each alarm taken.
  std::function<void(const ReceivedAlarm&)> on_alarm;

  void Script(std::deque<HRESULT> results) {
    std::lock_guard hold(lock_);
    script_ = std::move(results);
  }
  void Refuse(LONG number, HRESULT hr) {
    std::lock_guard hold(lock_);
    refused_number_ = number;
    refusal_ = hr;
  }
  std::vector<ReceivedAlarm> Received() {
    std::lock_guard hold(lock_);
    return received_;
  }
  std::vector<LONG> Numbers() {
    std::vector<LONG> numbers;
    // Received locks and returns a copy. Taking lock_ here as well would lock a non-recursive
    // mutex twice.
    for (const auto& alarm : Received()) numbers.push_back(alarm.number);
    return numbers;
  }
  int Calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::deque<HRESULT> script_;
  std::vector<ReceivedAlarm> received_;
  LONG refused_number_ = -1;
  HRESULT refusal_ = S_OK;
  int calls_ = 0;
};

}  // namespace zyl::redundancy::test
