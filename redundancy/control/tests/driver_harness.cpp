/*
 * Runs two redundancy drivers against each other in one process, with the order of events drawn
 * from a seeded generator. What a driver posts waits in its node's queues, and what it sends goes
 * through its fake host onto the pair's wire as encoded bytes. RunUntilIdle then picks one step at
 * a time, a node's work or a delivery, until nothing is left. Time stands still except in Tick,
 * which advances the clock both drivers read. Construct the pair, Start the nodes, then Connect
 * and Tick.
 */
#include "redundancy/control/tests/driver_harness.h"

#include <gtest/gtest.h>

#include <thread>

#include "redundancy/control/telegram/telegram_codec.h"

namespace zyl::redundancy::test {

bool ManualQueues::Post(DriverQueue queue, DriverMessage message) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stopped_) return false;
  queues_[static_cast<int>(queue)].push_back(std::move(message));
  return true;
}

// Returns false on an empty queue and leaves the message untouched; otherwise hands out the oldest
// one.
bool ManualQueues::Take(int queue, DriverMessage* message) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queues_[queue].empty()) return false;
  *message = std::move(queues_[queue].front());
  queues_[queue].pop_front();
  return true;
}

size_t ManualQueues::Size(int queue) {
  std::lock_guard<std::mutex> hold(lock_);
  return queues_[queue].size();
}

// Only later posts are refused; messages already queued can still be taken.
void ManualQueues::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_ = true;
}

bool FakeHost::PostToMain(UINT message, WPARAM wparam, LPARAM) {
  std::lock_guard<std::mutex> hold(lock_);
  main_posts_.emplace_back(message, wparam);
  return true;
}

void FakeHost::Trace(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  traces_.push_back(line);
}

void FakeHost::LogEvent(LogType, const std::u16string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.push_back(text);
}

HRESULT FakeHost::CreateAlarm(DWORD kind, DWORD number, const std::vector<std::u16string>& texts) {
  std::lock_guard<std::mutex> hold(lock_);
  alarms_.push_back({kind, number, texts});
  return S_OK;
}

// Records an action and whether the driver's lock was held during it: "x" becomes "x (locked)"
// when it was. Without a driver the lock counts as free.
void FakeHost::Action(const std::string& what) {
  bool free = true;
  if (driver != nullptr) {
    // Another thread tries the driver's lock: it fails while anyone holds it.
    std::thread probe([&] {
      free = driver->TryLock();
      if (free) driver->Unlock();
    });
    probe.join();
  }
  std::lock_guard<std::mutex> hold(lock_);
  actions_.push_back(free ? what : what + " (locked)");
}

// The telegram is recorded before the wire sees it, so Sent() also lists those that are muted,
// dropped or lost later. The lock is released first, so the wire callback runs without it.
bool FakeHost::Deliver(int source_at_partner, const std::u16string& telegram) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.push_back(telegram);
  }
  if (wire) wire(source_at_partner, telegram);
  return true;
}

// The source is named from the receiver's side, so the two RPC links cross: what leaves on the
// client link arrives from the partner's RPC server.
bool FakeHost::SendOnClientLink(const std::u16string& t) { return Deliver(SOURCE_RPC_SERVER, t); }
bool FakeHost::SendOnServerLink(const std::u16string& t) { return Deliver(SOURCE_RPC_CLIENT, t); }
bool FakeHost::Write(const std::u16string& t) { return Deliver(SOURCE_SERIAL, t); }
bool FakeHost::Send(const std::u16string& t) { return Deliver(SOURCE_REDU_LAN, t); }

std::vector<std::pair<UINT, WPARAM>> FakeHost::TakeMainPosts() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::pair<UINT, WPARAM>> posts(main_posts_.begin(), main_posts_.end());
  main_posts_.clear();
  return posts;
}

std::vector<std::string> FakeHost::Traces() {
  std::lock_guard<std::mutex> hold(lock_);
  return traces_;
}

bool FakeHost::Traced(const std::string& part) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& line : traces_) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<AlarmRequest> FakeHost::Alarms() {
  std::lock_guard<std::mutex> hold(lock_);
  return alarms_;
}

std::vector<std::string> FakeHost::Actions() {
  std::lock_guard<std::mutex> hold(lock_);
  return actions_;
}

std::vector<std::u16string> FakeHost::Sent() {
  std::lock_guard<std::mutex> hold(lock_);
  return sent_;
}

std::vector<std::u16string> FakeHost::LogEntries() {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

// The environment points into this node and at the caller's clock, which must outlive it.
// host.driver is set last, so actions during the driver's construction are recorded without a
// probe of its lock.
Node::Node(std::u16string name, int default_state, DWORD* clock) : host(std::move(name)) {
  DriverEnvironment env;
  env.host = &host;
  env.queues = &queues;
  env.tick = [clock] { return *clock; };
  env.hand_paced = true;
  env.fault_delay_ms = 0;
  env.postponed_event_name.clear();
  driver = std::make_unique<CRedundancyDriver>(default_state, env);
  host.driver = driver.get();
}

// The order matters: posts are refused first, then the host forgets the driver, so that an action
// during its destruction does not probe a dying object.
Node::~Node() {
  queues.Stop();
  host.driver = nullptr;
  driver.reset();
}

// More than a query: with the queues empty it also handles the posts to the main thread. It
// returns false when it handled any, since CheckASPref may have caused new work, and a further
// call has to confirm the rest.
bool Node::Idle() {
  for (int q = 0; q < kDriverQueueCount; ++q) {
    if (queues.Size(q) != 0) return false;
  }
  std::vector<std::pair<UINT, WPARAM>> posts = host.TakeMainPosts();
  for (const auto& [message, wparam] : posts) {
    if (message == WM_BROADCAST_STATE) ++broadcasts;
    if (message == WM_CHECK_AS) driver->CheckASPref();
  }
  return posts.empty() && [&] {
    for (int q = 0; q < kDriverQueueCount; ++q) {
      if (queues.Size(q) != 0) return false;
    }
    return true;
  }();
}

// Order is kept within a queue but random between queues. With all queues empty, Idle does the
// work on the main posts.
bool Node::RunOne(std::mt19937* random) {
  std::vector<int> ready;
  for (int q = 0; q < kDriverQueueCount; ++q) {
    if (queues.Size(q) != 0) ready.push_back(q);
  }
  if (ready.empty()) return !Idle();
  const int q = ready[(*random)() % ready.size()];
  DriverMessage message;
  if (!queues.Take(q, &message)) return false;
  driver->HandleMessage(static_cast<DriverQueue>(q), message);
  return true;
}

Pair::Pair(unsigned seed, ChannelFaults faults) : random_(seed), faults_(faults) {
  a = std::make_unique<Node>(u"SRV1", RCEI_MASTER, &clock);
  b = std::make_unique<Node>(u"SRV2", RCEI_STANDBY, &clock);
  a->host.wire = [this](int source, const std::u16string& t) { Queue(b.get(), source, t); };
  b->host.wire = [this](int source, const std::u16string& t) { Queue(a.get(), source, t); };
}

// Unhooks both wires before the nodes go, so a driver that sends while being destroyed cannot
// reach a partner already gone.
Pair::~Pair() {
  a->host.wire = nullptr;
  b->host.wire = nullptr;
}

bool Pair::Started(const Node& node) const { return &node == a.get() ? started_a_ : started_b_; }

// Muted and filtered telegrams vanish before any random draw; the others are encoded even if then
// lost, so the codec is checked on them too.
void Pair::Queue(Node* to, int source, const std::u16string& telegram) {
  Node* from = to == a.get() ? b.get() : a.get();
  if (muted == from || (drop && drop(from, telegram))) return;
  std::vector<BYTE> bytes;
  EXPECT_EQ(EncodeForPeer(telegram.c_str(), &bytes, true), S_OK);
  std::lock_guard<std::mutex> hold(wire_lock_);
  // The draw lies in 0 to 99, so a loss of 0 loses nothing, 30 loses draws 0 to 29, and 100 loses
  // everything.
  if (static_cast<int>(random_() % 100) < faults_.loss) return;
  wire_.push_back({to, source, bytes});
  if (static_cast<int>(random_() % 100) < faults_.duplicate) wire_.push_back({to, source, bytes});
}

void Pair::Start(Node& node, bool network) {
  (&node == a.get() ? started_a_ : started_b_) = true;
  node.driver->SetDisconnectCountdown(10);
  node.driver->RPCInput(-1, -1, -1, network);
  RunUntilIdle();
}

// Both drivers learn of the change before either handles a message; each gets its own network
// state back unchanged.
void Pair::Connect(bool up) {
  a->driver->RPCInput(up, up, 0, a->driver->NetworkConnected());
  b->driver->RPCInput(up, up, 0, b->driver->NetworkConnected());
  RunUntilIdle();
}

// Advances the shared clock by a's cooldown time for both nodes, and calls the pacer only of nodes
// that were started.
void Pair::Tick() {
  clock += a->driver->Settings().CooldownTime;
  if (started_a_) a->driver->Pacer();
  if (started_b_) b->driver->Pacer();
  RunUntilIdle();
}

void Pair::Ticks(int count) {
  for (int i = 0; i < count; ++i) Tick();
}

// Equal seeds repeat a run as long as the same choices arise in the same order. The step limit
// turns two drivers that answer each other endlessly into a test failure instead of a hang.
void Pair::RunUntilIdle() {
  for (int step = 0; step < 200000; ++step) {
    std::vector<int> choices;
    if (!a->Idle()) choices.push_back(0);
    if (!b->Idle()) choices.push_back(1);
    {
      std::lock_guard<std::mutex> hold(wire_lock_);
      if (!wire_.empty()) choices.push_back(2);
    }
    if (choices.empty()) return;
    const int choice = choices[random_() % choices.size()];
    if (choice == 0) {
      a->RunOne(&random_);
    } else if (choice == 1) {
      b->RunOne(&random_);
    } else {
      Delivery delivery;
      {
        std::lock_guard<std::mutex> hold(wire_lock_);
        const size_t index = faults_.reorder ? random_() % wire_.size() : 0;
        delivery = std::move(wire_[index]);
        wire_.erase(wire_.begin() + static_cast<ptrdiff_t>(index));
      }
      // A telegram for a node not yet started is taken off the wire and discarded, not kept for
      // its start.
      if (!Started(*delivery.to)) continue;
      std::u16string text;
      const HRESULT hr = DecodeTelegram(delivery.bytes.data(), delivery.bytes.size(), &text);
      EXPECT_EQ(hr, S_OK);
      // Called without wire_lock_, because a driver that answers at once comes back through Queue,
      // which takes that same mutex.
      delivery.to->driver->PartnerInput(text.data(), text.size(), delivery.source);
    }
  }
  ADD_FAILURE() << "the pair did not come to rest";
}

}  // namespace zyl::redundancy::test
