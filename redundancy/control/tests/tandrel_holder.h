// A test application that holds the redundancy control Tandrel of its
// computer (the service "Tandrel" of the instance, started by activation)
// and reports what the service says, used by the test children of the
// build tree and by the installed pair's test application alike.
//
// HoldTandrel activates RedundancyConnect; says "connected" once the
// reference holds redundancy running (or "failed activation <hr>" and
// gives false), "pid <service process>", then "states <mine> <partner>"
// on every change of what the service reports, sampled every `sample`;
// `watch` runs on the sampling thread before each sample (the caller's
// own observations). An input line "failover" calls the administration's
// ManualFailover, "setstate <n>" its SetState(n); the answer comes back
// as "<line> = <hresult>". "ready" asks IsPartnerReadyToTakeOver:
// "ready = yes" or "ready = no" (or the failure's HRESULT). When the input
// ends: releases the reference, waits for redundancy's clean-up and stops
// the service: kEnded when both went well. `command` may answer lines of
// its own first.
//
// Threads: the caller's (its apartment initialised for COM) and one
// sampling thread that ends before the call returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/apartment/activation.h"
#include "platform/base/handle_table.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "redundancy/control/tests/tandrel_service_stop.h"
#include "tandrel.h"
#include "tests/support/wait.h"

namespace zyl::redundancy::test {

inline bool TandrelRunningEventSet() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:Running");
  if (event == nullptr) return false;
  const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

struct TandrelHolderIo {
  std::function<void(const std::string&)> say;
  std::function<std::optional<std::string>()> hear;
  std::function<void()> watch;
  // Given each input line first: its answer, or nothing for the lines
  // above. `helper` is the held reference.
  std::function<std::optional<std::string>(const std::string& line, ITandrelHelper* helper)> command;
  // Called once the held reference is released (on the caller's thread).
  std::function<void()> releasing;
  std::chrono::milliseconds sample{10};
  std::chrono::milliseconds wait{60000};
};

enum class Held { kEnded, kNotActivated, kNotStopped };

inline Held HoldTandrel(const TandrelHolderIo& io) {
  zyl::com::ComPtr<ITandrelHelper> helper;
  const HRESULT hr = CoCreateInstance(CLSID_RedundancyConnect, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_ITandrelHelper, helper.out_void());
  if (FAILED(hr) || !TandrelRunningEventSet()) {
    io.say("failed activation " + std::to_string(hr));
    StopTandrelService(io.wait);
    return Held::kNotActivated;
  }
  io.say("connected");
  io.say("pid " + std::to_string(ServiceProcessId()));
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    std::string said;
    while (!stop) {
      if (io.watch) io.watch();
      ULONG mine = 0, partner = 0;
      if (helper->GetCurrentStates(&mine, &partner) == S_OK) {
        const std::string states = "states " + std::to_string(mine) + " " + std::to_string(partner);
        if (states != said) io.say(said = states);
      }
      std::this_thread::sleep_for(io.sample);
    }
  });
  while (auto line = io.hear()) {
    if (io.command) {
      if (const auto answer = io.command(*line, helper.get())) {
        io.say(*line + " = " + *answer);
        continue;
      }
    }
    zyl::com::ComPtr<ITandrelAdmin> admin;
    HRESULT answer = CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITandrelAdmin,
                                      admin.out_void());
    if (SUCCEEDED(answer)) {
      if (*line == "failover")
        answer = admin->ManualFailover();
      else if (line->rfind("setstate ", 0) == 0)
        answer = admin->SetState(std::stol(line->substr(9)));
      else if (*line != "ready")
        answer = E_INVALIDARG;
    }
    if (SUCCEEDED(answer) && *line == "ready") {
      zyl::com::ComPtr<ITandrelAdmin2> admin2;
      VARIANT_BOOL ready = VARIANT_FALSE;
      answer = admin->QueryInterface(IID_ITandrelAdmin2, admin2.out_void());
      if (SUCCEEDED(answer)) answer = admin2->IsPartnerReadyToTakeOver(&ready);
      if (answer == S_OK) {
        io.say(*line + " = " + (ready == VARIANT_TRUE ? "yes" : "no"));
        continue;
      }
    }
    io.say(*line + " = " + std::to_string(answer));
  }
  stop = true;
  sampler.join();
  if (io.releasing) io.releasing();
  helper.reset();
  const bool cleaned = zyl::test::WaitUntil([] { return !TandrelRunningEventSet(); }, io.wait);
  const bool stopped = StopTandrelService(io.wait);
  return cleaned && stopped ? Held::kEnded : Held::kNotStopped;
}

}  // namespace zyl::redundancy::test
