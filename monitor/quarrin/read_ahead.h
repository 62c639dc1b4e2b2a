// CReadAhead: the pieces of one open remote file in file order, each asked
// for before it is needed. While the owner waits for the piece at a
// position, up to `depth` further pieces (position + count, + 2 count, ...)
// are already on their way, each on a connection ("lane") of its own, so
// that the stages between here and the remote disk work on several pieces
// at once. Every lane carries one request at a time, so the requests of a
// connection arrive in the order they are sent.
//
// Lane 0 is the file the owner opened; the other lanes connect beside it
// once a first full piece has arrived (a file shorter than a piece never
// opens them), and a lane that cannot connect is left out. A short answer puts
// the requests already sent behind it out of place: their answers are
// dropped and the reading goes on from the end of the short answer, one
// request at a time until a full piece comes again. The end is the first
// empty answer; the answers still on their way then (at most `depth`) are
// dropped, as they are when the owner stops or a read fails.
//
// Ownership: the owner keeps the open file; it must not use it while the
// CReadAhead lives. Threads: the owner's thread calls Next; each lane runs
// its connection's calls on a thread of its own, which ends in the
// destructor once the request asked of it has been answered (each call is
// bounded by the RPC client library's time-out).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "monitor/quarrin/remote_file.h"

namespace quarrin {

class CReadAhead {
 public:
  CReadAhead(CRemoteFile* file, uint32_t count, uint32_t depth);
  ~CReadAhead();
  CReadAhead(const CReadAhead&) = delete;
  CReadAhead& operator=(const CReadAhead&) = delete;

  // The next piece: its length, 0 at the end, and the block it arrived in
  // (at most `count` bytes of it count). Throws the RemoteFileError of the
  // read as CRemoteFile::ReadBlock does; the copy then ends.
  uint32_t Next(ReplyBlock* out);
  // Bytes handed out so far.
  uint32_t position() const { return m_position; }

  class Lane;

 private:
  struct Asked {
    uint32_t position;
    Lane* lane;
  };
  // Asks for the pieces after the last one asked for, as far as `m_ahead`
  // and the free lanes allow.
  void Fill();
  void OpenLanes();
  void DropAsked();

  CRemoteFile* const m_file;
  const uint32_t m_count;
  const uint32_t m_depth;
  uint32_t m_position = 0;
  // Requests beyond the one waited for that may be on their way.
  uint32_t m_ahead = 0;
  bool m_lanesOpened = false;
  std::vector<std::unique_ptr<Lane>> m_lanes;
  // Oldest first; each of a different lane.
  std::deque<Asked> m_asked;
};

}  // namespace quarrin
