#include "monitor/quarrin/read_ahead.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "monitor/quarrin/quarrin_trace.h"

namespace quarrin {

// One connection of the read-ahead and the thread that runs its calls, one
// request at a time. The owner's side (Ask, Take, busy) belongs to the
// owner's thread; the lock guards what the two threads hand each other.
class CReadAhead::Lane {
 public:
  // Reads through `file`, which the lane owns when `owned` holds it.
  Lane(CRemoteFile* file, std::unique_ptr<CRemoteFile> owned)
      : m_file(file), m_owned(std::move(owned)), m_thread([this] { Run(); }) {}
  // Ends the thread after the call asked for; its answer is dropped.
  ~Lane() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  bool busy() const { return m_busy; }
  void Ask(uint32_t position, uint32_t count) {
    m_busy = true;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_position = position;
      m_count = count;
      m_asked = true;
    }
    m_changed.notify_all();
  }
  // The answer of the request asked for: its length and block, or the
  // read's error thrown.
  uint32_t Take(ReplyBlock* out) {
    std::unique_lock<std::mutex> hold(m_lock);
    // No bound of its own: the call waited for ends within the RPC client
    // library's time-out.
    m_changed.wait(hold, [this] { return m_answered; });
    m_answered = false;
    m_busy = false;
    if (m_failed) throw RemoteFileError{std::move(m_error)};
    *out = std::move(m_block);
    return m_length;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_changed.wait(hold, [this] { return m_asked || m_ending; });
      // A request asked for is sent even when the lane is ending, so that
      // what went out does not depend on how soon this thread ran.
      if (!m_asked) return;
      m_asked = false;
      const uint32_t position = m_position, count = m_count;
      hold.unlock();
      ReplyBlock block;
      uint32_t length = 0;
      bool failed = false;
      std::u16string error;
      try {
        length = m_file->ReadBlockAt(position, count, &block);
      } catch (const RemoteFileError& thrown) {
        failed = true;
        error = thrown.text;
      } catch (...) {
        failed = true;
        error = u"CRemoteFile::Read() failed";
      }
      hold.lock();
      m_block = std::move(block);
      m_length = length;
      m_failed = failed;
      m_error = std::move(error);
      m_answered = true;
      m_changed.notify_all();
    }
  }

  CRemoteFile* const m_file;
  const std::unique_ptr<CRemoteFile> m_owned;
  bool m_busy = false;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_asked = false;
  bool m_answered = false;
  bool m_ending = false;
  uint32_t m_position = 0;
  uint32_t m_count = 0;
  ReplyBlock m_block;
  uint32_t m_length = 0;
  bool m_failed = false;
  std::u16string m_error;
  std::thread m_thread;
};

CReadAhead::CReadAhead(CRemoteFile* file, uint32_t count, uint32_t depth)
    : m_file(file), m_count(count), m_depth(depth) {
  m_lanes.push_back(std::make_unique<Lane>(file, nullptr));
}

// The lanes end one by one, each after the call it runs.
CReadAhead::~CReadAhead() = default;

uint32_t CReadAhead::Next(ReplyBlock* out) {
  out->reset();
  if (m_asked.empty()) Fill();
  const Asked next = m_asked.front();
  m_asked.pop_front();
  const uint32_t length = next.lane->Take(out);
  m_position += length;
  if (length == 0) return 0;
  if (length == m_count) {
    m_ahead = m_depth;
  } else {
    // The requests behind a short answer start where it did not end.
    m_ahead = 0;
    DropAsked();
  }
  Fill();
  return length;
}

void CReadAhead::Fill() {
  while (m_asked.size() <= m_ahead) {
    const uint64_t position =
        m_asked.empty() ? m_position : uint64_t{m_asked.back().position} + m_count;
    // Positions are 32 bits wide: nothing is asked for past them ahead of time.
    if (!m_asked.empty() && position > std::numeric_limits<uint32_t>::max()) return;
    Lane* free = nullptr;
    for (const std::unique_ptr<Lane>& lane : m_lanes) {
      if (!lane->busy()) {
        free = lane.get();
        break;
      }
    }
    if (free == nullptr) {
      if (m_lanesOpened) return;
      OpenLanes();
      continue;
    }
    free->Ask(static_cast<uint32_t>(position), m_count);
    m_asked.push_back({static_cast<uint32_t>(position), free});
  }
}

void CReadAhead::OpenLanes() {
  m_lanesOpened = true;
  // Lane 0 may be reading meanwhile: OpenBeside only reads what a read
  // leaves as it is (computer, name, client name, factory).
  for (uint32_t i = 0; i < m_depth; ++i) {
    auto beside = std::make_unique<CRemoteFile>();
    try {
      beside->OpenBeside(*m_file);
    } catch (const RemoteFileError& error) {
      TraceRemoteFile().warning(u"CReadAhead: no further connection (%ls); %lu in use",
                                error.text.c_str(), static_cast<unsigned long>(m_lanes.size()));
      return;
    }
    CRemoteFile* file = beside.get();
    m_lanes.push_back(std::make_unique<Lane>(file, std::move(beside)));
  }
}

void CReadAhead::DropAsked() {
  for (const Asked& asked : m_asked) {
    ReplyBlock dropped;
    try {
      asked.lane->Take(&dropped);
    } catch (const RemoteFileError&) {
      // An answer out of place is not used, whatever it was.
    }
  }
  m_asked.clear();
}

}  // namespace quarrin
