// The connector of a publication, called as the generic stub calls it:
// the published name, objects made by the factory, and withdrawal while
// the stub's threads call it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "distribution/config/tests/probe_factory.h"
#include "distribution/config/zyl_com_connector.h"
#include "platform/oleaut/bstr.h"

namespace {

struct ConnectorRef {
  explicit ConnectorRef(CZylComConnector* c) : p(c) {}
  ~ConnectorRef() {
    if (p) p->Release();
  }
  CZylComConnector* operator->() const { return p; }
  CZylComConnector* p;
};

ULONG ValueOf(IUnknown* object) {
  IPublishedProbe* probe = nullptr;
  if (FAILED(object->QueryInterface(IID_IPublishedProbe, reinterpret_cast<void**>(&probe)))) return 0xFFFFFFFF;
  ULONG value = 0;
  probe->Value(&value);
  probe->Release();
  return value;
}

TEST(ZylComConnector, PublishedNameIsTheAliasOrNone) {
  ProbeFactory factory;
  ConnectorRef with_alias(CZylComConnector::Create(&factory, u"Second.Name"));
  ConnectorRef without(CZylComConnector::Create(&factory, std::nullopt));
  BSTR name = nullptr;
  ASSERT_EQ(with_alias->GetPublishedName(&name), S_OK);
  EXPECT_TRUE(std::u16string(name) == u"Second.Name");
  SysFreeString(name);
  BSTR untouched = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(without->GetPublishedName(&untouched), S_FALSE);
  EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1));
  EXPECT_EQ(without->GetPublishedName(nullptr), E_POINTER);
  with_alias->Withdraw();
  EXPECT_EQ(with_alias->GetPublishedName(&name), E_FAIL);
}

TEST(ZylComConnector, FactoryMakesOneObjectPerRequest) {
  ProbeFactory factory;
  ConnectorRef connector(CZylComConnector::Create(&factory, std::nullopt));
  IUnknown* first = nullptr;
  IUnknown* second = nullptr;
  ASSERT_EQ(connector->CreateObject(7, &first), S_OK);
  ASSERT_EQ(connector->CreateObject(9, &second), S_OK);
  EXPECT_NE(first, second);
  EXPECT_EQ(ValueOf(first), 7u);
  EXPECT_EQ(ValueOf(second), 9u);
  first->Release();
  second->Release();
  EXPECT_EQ(factory.calls.load(), 2);
  EXPECT_EQ(connector->CreateObject(1, nullptr), E_POINTER);
  factory.failure = E_ACCESSDENIED;
  IUnknown* none = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(connector->CreateObject(1, &none), E_ACCESSDENIED);
  EXPECT_EQ(none, nullptr);
}

TEST(ZylComConnector, AnswersOnlyItsInterfaces) {
  ProbeFactory factory;
  ConnectorRef connector(CZylComConnector::Create(&factory, std::nullopt));
  IZylSvcPublisher* publisher = nullptr;
  ASSERT_EQ(connector->QueryInterface(IID_IZylSvcPublisher, reinterpret_cast<void**>(&publisher)), S_OK);
  publisher->Release();
  void* other = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(connector->QueryInterface(IID_IPublishedProbe, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(connector->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// The stub's threads keep calling while the publication is withdrawn and
// its factory freed at once: no call may reach the freed factory (the
// sanitizers see it), and every call after the withdrawal fails.
TEST(ZylComConnector, WithdrawalWaitsForRunningCallsAndCutsOffTheRest) {
  for (int round = 0; round < 20; ++round) {
    auto factory = std::make_unique<ProbeFactory>();
    ConnectorRef connector(CZylComConnector::Create(factory.get(), std::nullopt));
    std::atomic<bool> withdrawn{false};
    std::atomic<int> made_after{0};
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        started.fetch_add(1);
        for (int i = 0; i < 200; ++i) {
          const bool was_withdrawn = withdrawn.load();
          IUnknown* object = nullptr;
          HRESULT hr = connector->CreateObject(static_cast<ULONG>(i), &object);
          if (object) object->Release();
          if (was_withdrawn && hr != E_FAIL) made_after.fetch_add(1);
        }
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    connector->Withdraw();
    withdrawn.store(true);
    factory.reset();
    for (auto& t : callers) t.join();
    EXPECT_EQ(made_after.load(), 0) << "round " << round;
  }
}

}  // namespace
