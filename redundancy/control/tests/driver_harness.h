// Test doubles for the redundancy driver: a module (host) that records what
// the driver asks of it, queues that the test runs by hand, and a pair of
// drivers joined by an in-memory channel that carries every telegram through
// the real writer, codec and parser, losing, duplicating and reordering them
// by a seeded table. Everything is paced by hand: a pacer tick advances the
// fake clock by CooldownTime and runs the work it causes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "redundancy/control/redundancy_driver.h"

namespace zyl::redundancy::test {

class ManualQueues : public IDriverQueues {
 public:
  bool Post(DriverQueue queue, DriverMessage message) override;
  // Takes the next message of a queue; false when it is empty.
  bool Take(int queue, DriverMessage* message);
  size_t Size(int queue);
  void Stop();

 private:
  std::mutex lock_;
  std::deque<DriverMessage> queues_[kDriverQueueCount];
  bool stopped_ = false;
};

struct AlarmRequest {
  DWORD kind;
  DWORD number;
  std::vector<std::u16string> texts;
};

class FakeHost : public IDriverHost,
                 public IPartnerRpcLink,
                 public IPartnerSerialLink,
                 public IPartnerLanLink {
 public:
  explicit FakeHost(std::u16string name) : name_(std::move(name)) {}

  // IDriverHost
  bool PostToMain(UINT message, WPARAM wparam, LPARAM lparam) override;
  void Trace(const std::string& line) override;
  void LogEvent(LogType type, const std::u16string& text) override;
  std::u16string ComputerName() override { return name_; }
  DWORD Countdown() override { return 10; }
  bool RedundancyRunning() override { return true; }
  bool RuntimeBound() override { return runtime_bound; }
  bool AsCheckConfigured() override { return false; }
  bool ApplicationsSynchronized() override { return synchronized; }
  bool CooperatingProductOnline() override { return false; }
  bool ProjectComputerIsServer() override { return false; }
  DWORD MyVersion() override { return 0x07030000; }
  DWORD PartnerVersion() override { return partner_version; }
  void SetPartnerVersion(DWORD version) override { partner_version = version; }
  void SetNetworkDown(bool down) override { network_down = down; }
  HRESULT CreateAlarm(DWORD kind, DWORD number, const std::vector<std::u16string>& texts) override;
  std::vector<IsolationVeto> IsolationVetoes() override { return vetoes; }
  void SignalIsolation() override { Action("isolate"); }
  bool TerminalBusDownWithDhcp() override { return bus_down_dhcp; }
  void RestartComputer() override { Action("reboot"); }
  void PacerFailed() override { Action("pacer failed"); }
  IPartnerRpcLink* RpcLink() override { return with_rpc ? this : nullptr; }
  IPartnerSerialLink* SerialLink() override { return with_serial ? this : nullptr; }
  IPartnerLanLink* LanLink() override { return with_lan ? this : nullptr; }

  // IPartnerRpcLink
  bool SendOnClientLink(const std::u16string& telegram) override;
  bool SendOnServerLink(const std::u16string& telegram) override;
  void CheckPartner(WPARAM) override {}
  void PartnerLinksLost() override {}
  // IPartnerSerialLink
  bool LinkUp() override { return serial_up; }
  bool Write(const std::u16string& telegram) override;
  void Close() override { Action("serial closed"); }
  void RecheckLineSoon() override { ++rechecks; }
  // IPartnerLanLink
  bool Active() override { return lan_active; }
  bool Send(const std::u16string& telegram) override;
  void CleanUp() override { Action("lan cleaned"); }

  // What was recorded.
  std::vector<std::pair<UINT, WPARAM>> TakeMainPosts();
  std::vector<std::string> Traces();
  bool Traced(const std::string& part);
  std::vector<AlarmRequest> Alarms();
  std::vector<std::string> Actions();
  std::vector<std::u16string> Sent();
  std::vector<std::u16string> LogEntries();

  // The driver whose lock the actions check (set after construction).
  CRedundancyDriver* driver = nullptr;
  // Where sent telegrams go: (this host's link, telegram).
  std::function<void(int source_at_partner, const std::u16string&)> wire;

  bool runtime_bound = true;
  bool synchronized = false;
  bool network_down = false;
  bool bus_down_dhcp = false;
  bool with_rpc = true;
  bool with_serial = false;
  int rechecks = 0;  // RecheckLineSoon calls
  bool serial_up = false;
  bool with_lan = false;
  bool lan_active = false;
  DWORD partner_version = 0;
  std::vector<IsolationVeto> vetoes;

 private:
  // Records an action with whether the driver's lock was free.
  void Action(const std::string& what);
  bool Deliver(int source_at_partner, const std::u16string& telegram);

  std::mutex lock_;
  std::u16string name_;
  std::deque<std::pair<UINT, WPARAM>> main_posts_;
  std::vector<std::string> traces_;
  std::vector<AlarmRequest> alarms_;
  std::vector<std::string> actions_;
  std::vector<std::u16string> sent_;
  std::vector<std::u16string> log_;
};

// One driver with its host, queues and clock.
struct Node {
  Node(std::u16string name, int default_state, DWORD* clock);
  ~Node();
  // Runs one message of a queue or of the main thread; false when idle.
  bool RunOne(std::mt19937* random);
  bool Idle();

  FakeHost host;
  ManualQueues queues;
  std::unique_ptr<CRedundancyDriver> driver;
  int broadcasts = 0;
};

// Loss, duplication and reordering of the channel, in percent.
struct ChannelFaults {
  int loss = 0;
  int duplicate = 0;
  bool reorder = false;
};

// Two drivers: A ("SRV1", default master) and B ("SRV2", default standby),
// joined by their RPC links.
class Pair {
 public:
  explicit Pair(unsigned seed, ChannelFaults faults = {});
  ~Pair();

  // Starts a node as the module does: countdown, network state.
  void Start(Node& node, bool network);
  // Both RPC links of both nodes come up (or go down).
  void Connect(bool up);
  // One pacer tick of the started nodes, then runs until idle.
  void Tick();
  void Ticks(int count);
  // Runs queued work and deliveries in a seeded order until nothing is left.
  void RunUntilIdle();
  bool Started(const Node& node) const;

  std::unique_ptr<Node> a;
  std::unique_ptr<Node> b;
  // Drops every telegram from `from` while set.
  Node* muted = nullptr;
  // Drops each copy of a telegram for which it returns true.
  std::function<bool(const Node* from, const std::u16string& telegram)> drop;
  DWORD clock = 100000;

 private:
  struct Delivery {
    Node* to;
    int source;
    std::vector<BYTE> bytes;
  };
  void Queue(Node* to, int source, const std::u16string& telegram);

  std::mt19937 random_;
  ChannelFaults faults_;
  std::mutex wire_lock_;
  std::deque<Delivery> wire_;
  bool started_a_ = false;
  bool started_b_ = false;
};

}  // namespace zyl::redundancy::test
