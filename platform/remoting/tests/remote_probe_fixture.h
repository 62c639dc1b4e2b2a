// What the tests of COM between processes share: the test local server's
// registration and activation, a sink object of the client, and a fixture
// with a fresh instance, the MTA and the server registered.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "remote_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test::remote {

using namespace std::chrono_literals;

inline const HRESULT kUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

inline bool IsPeerGoneCode(HRESULT hr) { return hr == RPC_E_DISCONNECTED || hr == kUnavailable; }

class Sink : public zyl::com::ObjectRoot, public IRemoteSink {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRemoteSink>>;
  STDMETHODIMP OnTick(LONG index, BSTR text, LONG* answer) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (index < 0) {
      pausing = true;
    } else {
      ++ticks;
      last_text = text ? std::u16string(text, SysStringLen(text)) : u"";
    }
    *answer = index * 10;
    return S_OK;
  }
  std::atomic<int> ticks{0};
  std::atomic<bool> pausing{false};
  std::u16string last_text;
  std::mutex mu;
  std::set<std::thread::id> threads;  // where the calls ran
};

// True when the caller's reference is the only one left on `object`.
inline bool OnlyOwner(IUnknown* object) {
  ULONG count = object->AddRef();
  object->Release();
  return count == 2;
}

// Bytes as lowercase hexadecimal digits (lines between processes), and back.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::string Unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Whether `pid` runs (a zombie waiting for its parent does not).
inline bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Registers the test server in the test's instance.
inline void RegisterServer() {
  ChildProcess reg = ChildProcess::StartProgram(REMOTE_PROBE_SERVER, {"-RegServer"});
  ASSERT_EQ(reg.Wait(30s), 0);
}

inline HRESULT CreateProbe(IRemoteProbe** probe) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(u"ZylRemote.Probe", &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteProbe,
                          reinterpret_cast<void**>(probe));
}

// A probe of the test server that calls back a sink of this process (its
// Pause tells the sink first), and the server's process id.
struct AdvisedProbe {
  IRemoteProbe* probe = nullptr;
  IRemoteSink* sink = nullptr;
  LONG server_pid = 0;
  Sink* sink_object() const { return static_cast<Sink*>(sink); }
  ~AdvisedProbe() {
    if (probe) probe->Release();
    if (sink) sink->Release();
  }
};

inline HRESULT CreateAdvisedProbe(AdvisedProbe* out) {
  HRESULT hr = CreateProbe(&out->probe);
  LONG pid, uid;
  if (SUCCEEDED(hr)) hr = out->probe->Caller(&pid, &uid, &out->server_pid);
  if (SUCCEEDED(hr)) hr = zyl::com::CreateObject<Sink>(nullptr, &out->sink);
  if (SUCCEEDED(hr)) hr = out->probe->Advise(out->sink);
  return hr;
}

class RemotingTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    RegisterServer();
  }
  void TearDown() override {
    CoUninitialize();
    InstanceTest::TearDown();
  }
};

}  // namespace zyl::test::remote
