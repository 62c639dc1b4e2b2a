// The provider's parts on their own: the watchdog against a test clock, the
// server-name URL, the challenge handling of a send against scripted
// answers, and the protected credential store.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "transport/http/client/credential_store.h"
#include "transport/http/client/http_connection.h"
#include "transport/http/client/http_request.h"
#include "transport/http/client/http_url.h"
#include "transport/http/client/watchdog.h"

namespace {

class CountingTarget : public CWatchDogTarget {
 public:
  explicit CountingTarget(DWORD timeout_ms) { SetTimeout(timeout_ms); }
  void OnTimeout() override {
    ++timeouts;
    if (on_timeout) on_timeout();
  }
  int timeouts = 0;
  std::function<void()> on_timeout;
};

// Runs `cycles` watchdog cycles (2 s each on the real clock) and answers the
// 1-based cycle at which the target first expired, 0 when it never did.
// `before_cycle` runs before each cycle with its number.
int FirstExpiry(CWatchDog& watchdog, CountingTarget& target, int cycles,
                const std::function<void(int)>& before_cycle = nullptr) {
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    if (before_cycle) before_cycle(cycle);
    const int before = target.timeouts;
    watchdog.RunCycle();
    if (target.timeouts > before) return cycle;
  }
  return 0;
}

TEST(WatchdogTest, ExpiryCycles) {
  struct Case {
    const char* name;
    DWORD timeout_ms;
    bool busy;
    int rebusy_every;  // SetBusy(true) again before every n-th cycle; 0: never
    int expected;      // first expiring cycle; 0: none within 60 cycles
  } cases[] = {
      {"30000 ms expires at the 15th cycle", 30000, true, 0, 15},
      {"1000 ms at the next cycle", 1000, true, 0, 1},
      {"0 ms at the next cycle", 0, true, 0, 1},
      {"4000 ms at the second", 4000, true, 0, 2},
      {"idle never expires", 30000, false, 0, 0},
      {"re-armed every 10 s never expires", 30000, true, 5, 0},
  };
  for (const auto& c : cases) {
    CWatchDog watchdog(false);
    auto* target = new CountingTarget(c.timeout_ms);
    watchdog.Add(target);
    watchdog.SetBusy(target, c.busy);
    const int first = FirstExpiry(watchdog, *target, 60, [&](int cycle) {
      if (c.rebusy_every != 0 && cycle % c.rebusy_every == 0) watchdog.SetBusy(target, true);
    });
    EXPECT_EQ(first, c.expected) << c.name;
    watchdog.Remove(target);
  }
}

TEST(WatchdogTest, ExpiredTargetsRepeatUntilRearmedAndMayRemoveThemselves) {
  CWatchDog watchdog(false);
  auto* target = new CountingTarget(30000);
  target->AddRef();  // the test's own reference
  watchdog.Add(target);
  // Idle with its ticks run out: still nothing.
  EXPECT_EQ(FirstExpiry(watchdog, *target, 20), 0);
  // Expire on an idle target: the next cycle.
  watchdog.Expire(target);
  watchdog.RunCycle();
  EXPECT_EQ(target->timeouts, 1);
  // Stays expired at every cycle until made idle.
  watchdog.RunCycle();
  watchdog.RunCycle();
  EXPECT_EQ(target->timeouts, 3);
  watchdog.SetBusy(target, false);
  watchdog.RunCycle();
  EXPECT_EQ(target->timeouts, 3);
  // A target that removes itself in OnTimeout is not called again.
  target->on_timeout = [&] { watchdog.Remove(target); };
  watchdog.Expire(target);
  watchdog.RunCycle();
  watchdog.RunCycle();
  EXPECT_EQ(target->timeouts, 4);
  EXPECT_EQ(target->References(), 1u);  // the registration's reference went
  target->Release();
}

TEST(WatchdogTest, RealThreadExpiresWithinOneCycle) {
  std::promise<void> fired;
  std::once_flag once;
  CWatchDog watchdog(true);  // joined before the promise goes
  auto* target = new CountingTarget(1000);
  target->on_timeout = [&] { std::call_once(once, [&] { fired.set_value(); }); };
  watchdog.Add(target);
  watchdog.SetBusy(target, true);
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(6)), std::future_status::ready);
  watchdog.Remove(target);
}

TEST(HttpUrlTest, ParseTable) {
  struct Case {
    const char16_t* text;
    bool ok;
    DWORD scheme;
    WORD port;
    const char* host;
    const char* path;
    const char* proxy;
    const char* bypass;
    DWORD pid;
    const char* proxy_user;
    const char* proxy_password;
  } cases[] = {
      {u"http://host/", true, 1, 80, "host", "/", "", "<local>", 0, "", ""},
      {u"https://host:4443/app/ZylWebBridge/Nesbrin.dll", true, 2, 4443, "host", "/app/ZylWebBridge/Nesbrin.dll", "",
       "<local>", 0, "", ""},
      {u"http://h/?", true, 1, 80, "h", "/", "", "<local>", 0, "", ""},
      {u"http://h/?PROXY:80", true, 1, 80, "h", "/", "proxy:80", "<local>", 0, "", ""},
      {u"http://h/?Proxy:3128::<local>::4711", true, 1, 80, "h", "/", "proxy:3128", "<local>", 4711, "", ""},
      {u"http://h/?P:1::*.Corp::12::Alice::MiXeD", true, 1, 80, "h", "/", "p:1", "*.corp", 12, "Alice", "MiXeD"},
      {u"http://h/?p:1::", true, 1, 80, "h", "/", "p:1", "", 0, "", ""},
      {u"ftp://h/", false, 0, 80, "", "", "", "<local>", 0, "", ""},
      {u"http://:80/", false, 0, 80, "", "", "", "<local>", 0, "", ""},
      {u"http://h:99999/", false, 0, 80, "", "", "", "<local>", 0, "", ""},
      {u"no url", false, 0, 80, "", "", "", "<local>", 0, "", ""},
  };
  for (const auto& c : cases) {
    CHttpUrl url;
    const std::u16string text(c.text);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(url.Parse(text), c.ok);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.proxy, c.proxy);
    EXPECT_EQ(url.proxy_bypass, c.bypass);
    EXPECT_EQ(url.process_id, c.pid);
    EXPECT_EQ(url.proxy_user, c.proxy_user);
    EXPECT_EQ(url.proxy_password, c.proxy_password);
  }
}

TEST(HttpUrlTest, TraceTextLeavesSecretsOut) {
  struct Case {
    const char16_t* text;
    const char* traced;
  } cases[] = {
      {u"http://user:pw@host/x", "http://host/x"},
      {u"http://host/?p:1::<local>::7::puser::ppass", "http://host/?p:1::<local>::7"},
      {u"https://a:b@host:1/?p:1", "https://host:1/?p:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CHttpUrl::TraceText(c.text), c.traced);
}

TEST(HttpUrlTest, ProxyBypass) {
  struct Case {
    const char16_t* text;
    bool bypassed;
  } cases[] = {
      {u"http://intranet/?p:1", true},
      {u"http://bridge.example/?p:1", false},
      {u"http://bridge.example/?p:1::*.example", true},
      {u"http://bridge.example/?p:1::other;bridge.example", true},
  };
  for (const auto& c : cases) {
    CHttpUrl url;
    ASSERT_TRUE(url.Parse(c.text));
    EXPECT_EQ(url.Bypassed(), c.bypassed);
  }
}

class TestConnection : public CHttpConnection {
 public:
  explicit TestConnection(const std::u16string& url) : CHttpConnection(url) { OpenConnections(); }
  void Close() override {}
};

// A request whose attempts are answered from a script; the last answer
// repeats.
class ScriptedRequest : public CHttpRequest {
 public:
  ScriptedRequest(CHttpConnection* connection, std::deque<HttpAttempt> answers)
      : CHttpRequest(connection, "POST", "x", true), answers_(std::move(answers)) {}
  bool Execute() override { return Send(nullptr, 0); }
  std::vector<CurlCredentials> server_seen;

 protected:
  HttpAttempt Attempt(const BYTE*, DWORD) override {
    HttpAttempt a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }

 private:
  std::deque<HttpAttempt> answers_;
};

HttpAttempt Error(DWORD e) { return HttpAttempt{e, 0, "", 0, 0}; }
HttpAttempt Status(DWORD s, DWORD schemes = 0, DWORD first = 0) { return HttpAttempt{0, s, "", schemes, first}; }

TEST(SendLoopTest, EverySendEnds) {
  struct Case {
    const char* name;
    const char16_t* url;
    std::deque<HttpAttempt> answers;
    bool sent;
    int attempts;
  } cases[] = {
      {"200 at once", u"http://h/", {Status(200)}, true, 1},
      {"resend requests are bounded", u"http://h/", {Error(12032)}, false, 1 + CHttpRequest::kMaxResends},
      {"resend then success", u"http://h/", {Error(12032), Error(12032), Status(200)}, true, 3},
      {"client certificate requests are bounded", u"http://h/", {Error(12044)}, false, 2},
      {"401 with URL credentials: one more try", u"http://u:p@h/", {Status(401, 8, 8)}, false, 2},
      {"401 answered then 200", u"http://u:p@h/", {Status(401, 8, 8), Status(200)}, true, 2},
      {"401 Basic over http: no credentials", u"http://u:p@h/", {Status(401, 1, 1)}, false, 1},
      {"401 Basic over https: one more try", u"https://u:p@h/", {Status(401, 1, 1)}, false, 2},
      {"401 Basic first, Digest offered too", u"http://u:p@h/", {Status(401, 9, 1), Status(200)}, true, 2},
      {"401 Negotiate to a host not configured", u"http://u:p@h/", {Status(401, 16, 16)}, false, 1},
      {"401 without credentials", u"http://h/", {Status(401, 8, 8)}, false, 1},
      {"407 with proxy credentials", u"http://h/?p:1::::0::pu::pp", {Status(407, 1, 1)}, false, 2},
      {"407 without proxy credentials: prompt cancelled", u"http://h/?p:1", {Status(407, 1, 1)}, false, 1},
      {"12185 from a tunnelling proxy", u"http://h/?p:1::::0::pu::pp", {Error(12185), Status(200)}, true, 2},
      {"connection lost", u"http://h/", {Error(12030)}, false, 1},
  };
  zyl::test::TempInstance instance;
  for (const auto& c : cases) {
    TestConnection connection(c.url);
    ScriptedRequest request(&connection, c.answers);
    EXPECT_EQ(request.Execute(), c.sent) << c.name;
    EXPECT_EQ(request.Attempts(), c.attempts) << c.name;
  }
}

TEST(CredentialStoreTest, SealedRoundTripAndPrecedenceOverTheUrl) {
  zyl::test::TempInstance instance;
  std::string user, password;
  EXPECT_FALSE(haskel::ReadStoredCredentials(haskel::CredentialTarget::kServer, "bridge", &user, &password));
  ASSERT_EQ(haskel::WriteStoredCredentials(haskel::CredentialTarget::kServer, "Bridge", "op", "Pa55:word"),
            ERROR_SUCCESS);
  ASSERT_TRUE(haskel::ReadStoredCredentials(haskel::CredentialTarget::kServer, "BRIDGE", &user, &password));
  EXPECT_EQ(user, "op");
  EXPECT_EQ(password, "Pa55:word");
  EXPECT_FALSE(haskel::ReadStoredCredentials(haskel::CredentialTarget::kProxy, "bridge", &user, &password));
  // The stored bytes do not hold the password in the clear.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Haskel\\Credentials", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  BYTE blob[4096];
  DWORD type = 0, size = sizeof blob;
  ASSERT_EQ(RegQueryValueExW(key, u"server:bridge", nullptr, &type, blob, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(blob), size).find("Pa55"), std::string::npos);
  // A stored entry wins over credentials written into the URL.
  TestConnection connection(u"http://urluser:urlpass@bridge/");
  EXPECT_EQ(connection.ServerUser(), "op");
  EXPECT_EQ(connection.ServerPassword(), "Pa55:word");
  TestConnection other(u"http://urluser:urlpass@elsewhere/");
  EXPECT_EQ(other.ServerUser(), "urluser");
}

}  // namespace
