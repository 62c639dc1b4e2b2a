// CRemoteFile: one file of another computer, read in pieces through the
// remote-call endpoint of that computer ("<OPENFILE>" answered with the
// file's times, "<READFILE>" with raw bytes); and the copy of such a file to
// a local path with a progress callback (export RemoteCopyFile).
//
// The copy writes into a temporary file beside the destination and renames
// it over the destination only when every byte arrived: a failed or broken
// copy leaves an existing destination as it was. It reads until the
// endpoint answers no bytes, and never takes more bytes of a reply than it
// asked for. While it waits for one piece, the next two are already asked
// for, each on a further connection (CReadAhead); the answers of such
// requests sent past the end, or before a stop or failure, are dropped.
//
// Failures of Open and Read are thrown as RemoteFileError texts; the copy
// turns them into E_UNEXPECTED. A CRemoteFile belongs to one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commlib/rpc_client_w.h"
#include "platform/base/types.h"

namespace quarrin {

inline constexpr const WCHAR* kRemoteCallEndpoint = u"D41CAB86-77B0-4081-8404-E75568C24F98";
inline constexpr uint32_t kTextCommand = 777;
inline constexpr uint32_t kDataCommand = 779;
// Longest "<OPENFILE>" or "<READFILE>" request (characters).
inline constexpr size_t kRequestChars = 511;
inline constexpr uint32_t kDefaultPiece = 65536;

struct RemoteFileError {
  std::u16string text;
};

// One reply of the endpoint: a block of CRPCClientW::MemAlloc, owned.
class ReplyBlock {
 public:
  ReplyBlock() = default;
  ~ReplyBlock() { reset(); }
  ReplyBlock(ReplyBlock&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)), m_length(std::exchange(other.m_length, 0)) {}
  ReplyBlock& operator=(ReplyBlock&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_data, nullptr), std::exchange(other.m_length, 0));
    return *this;
  }
  const void* data() const { return m_data; }
  uint32_t length() const { return m_length; }
  void reset(void* data = nullptr, uint32_t length = 0) {
    CRPCClientW::MemFree(m_data);
    m_data = data;
    m_length = length;
  }

 private:
  void* m_data = nullptr;
  uint32_t m_length = 0;
};

// Makes the RPC client of one remote file (tests hand in their own).
using RpcClientFactory = std::function<std::unique_ptr<CRPCClientW>()>;

class CRemoteFile {
 public:
  explicit CRemoteFile(RpcClientFactory factory = nullptr);
  virtual ~CRemoteFile();
  CRemoteFile(const CRemoteFile&) = delete;
  CRemoteFile& operator=(const CRemoteFile&) = delete;

  bool Open(const WCHAR* host, const WCHAR* path);
  // Another connection to the file that `open` has open, connected as Open
  // connects (same endpoint, computer and client name), without asking for
  // the times again; throws as Open does when it cannot connect.
  void OpenBeside(const CRemoteFile& open);
  // Bytes read into `buffer` (at most `count`); 0 at the end of the file or
  // when not open.
  uint32_t Read(void* buffer, uint32_t count);
  // Read, leaving the bytes in the reply's own block (at most `count` of
  // it count): no copy.
  uint32_t ReadBlock(uint32_t count, ReplyBlock* out);
  // ReadBlock from `position`: the position afterwards is `position` plus
  // the bytes read.
  uint32_t ReadBlockAt(uint32_t position, uint32_t count, ReplyBlock* out);
  bool Close();
  uint32_t ReadAt(const WCHAR* host, const WCHAR* path, uint32_t position, uint32_t count,
                  void* buffer);
  uint32_t getPosition() const { return m_position; }

  FILETIME creation{}, lastAccess{}, lastWrite{};

 private:
  void Connect(const std::u16string& host);

  RpcClientFactory m_factory;
  std::unique_ptr<CRPCClientW> m_rpc;
  std::u16string m_host;
  std::u16string m_name;
  uint32_t m_position = 0;
  std::u16string m_client;
};

// Progress: 10 start, 11 after each piece has arrived (bytes so far; its
// writing may still run beside the next read), 12 end (total, all of it
// written); a result of 1 stops the copy.
using CopyProgress = int32_t (*)(uint32_t code, uint32_t value);

HRESULT CopyRemoteFile(const WCHAR* order, CopyProgress progress,
                       const RpcClientFactory& factory = nullptr);

// This program's executable path (at most 260 characters).
std::u16string OwnProgramPath();
// The computer named by `name`: the own computer's aliases (".", "LOCAL",
// "THIS", any case) become its name.
std::u16string ResolveOwnAlias(const std::u16string& name);
std::u16string LocalComputerName();

}  // namespace quarrin
