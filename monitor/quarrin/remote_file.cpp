#include "monitor/quarrin/remote_file.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "commlib/file_w.h"
#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/read_ahead.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/files/file_api.h"
#include "platform/files/file_ops.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"

namespace quarrin {
namespace {

// Pieces asked for beyond the one the copy waits for.
constexpr uint32_t kReadAheadDepth = 2;

[[noreturn]] void Fail(const WCHAR* text) { throw RemoteFileError{text}; }

// The request text, or a thrown error when it would exceed the request limit.
std::u16string Request(const std::u16string& text) {
  if (text.size() > kRequestChars) Fail(u"CRemoteFile: the request is longer than 511 characters");
  return text;
}

DWORD TimeHalf(const CXmlElement& time, const WCHAR* half) { return time.getSubDWORD(half); }

void ReadTime(const CXmlElement& times, const WCHAR* name, FILETIME* out) {
  const CXmlElement time = times.findChild(name);
  out->dwLowDateTime = TimeHalf(time, u"low");
  out->dwHighDateTime = TimeHalf(time, u"high");
}

bool CallbackStops(CopyProgress progress, uint32_t code, uint32_t value) {
  return progress != nullptr && progress(code, value) == 1;
}

// Writes the pieces of a copy into the local file on a thread of its own,
// in the order given, while the next piece is on its way: at most one piece
// waits while one is written, so a slow disk holds the reading back. The
// first failed write ends the writing; its text is thrown by the Put or
// Finish after it. The thread ends in Finish or, at the latest, in the
// destructor.
class PieceWriter {
 public:
  explicit PieceWriter(CFILEW* file) : m_file(file), m_thread([this] { Run(); }) {}
  ~PieceWriter() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void Put(ReplyBlock piece) {
    std::unique_lock<std::mutex> hold(m_lock);
    // No bound: the writing thread takes every piece or fails.
    m_changed.wait(hold, [this] { return !m_waiting || m_failed != nullptr; });
    if (m_failed != nullptr) throw m_failed;
    m_piece = std::move(piece);
    m_waiting = true;
    hold.unlock();
    m_changed.notify_all();
  }
  // Waits until every piece is written.
  void Finish() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [this] { return (!m_waiting && !m_writing) || m_failed != nullptr; });
    if (m_failed != nullptr) throw m_failed;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_changed.wait(hold, [this] { return m_waiting || m_ending; });
      if (!m_waiting) return;
      ReplyBlock piece = std::move(m_piece);
      m_waiting = false;
      m_writing = true;
      hold.unlock();
      m_changed.notify_all();
      const WCHAR* failed = nullptr;
      try {
        m_file->Write(piece.data(), piece.length());
      } catch (const WCHAR* text) {
        failed = text != nullptr ? text : u"CFILEW::Write";
      }
      piece.reset();
      hold.lock();
      m_writing = false;
      if (failed != nullptr && m_failed == nullptr) m_failed = failed;
      m_changed.notify_all();
      if (m_failed != nullptr) return;
    }
  }

  CFILEW* m_file;
  std::mutex m_lock;
  std::condition_variable m_changed;
  ReplyBlock m_piece;
  bool m_waiting = false;
  bool m_writing = false;
  bool m_ending = false;
  const WCHAR* m_failed = nullptr;
  std::thread m_thread;
};

}  // namespace

std::u16string OwnProgramPath() {
  WCHAR path[261] = {};
  GetModuleFileNameW(nullptr, path, 261);
  path[260] = 0;
  return path;
}

std::u16string LocalComputerName() {
  WCHAR name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameW(name, &size)) return {};
  return name;
}

std::u16string ResolveOwnAlias(const std::u16string& name) {
  if (namesEqual(name, u".", true) || namesEqual(name, u"LOCAL", true) ||
      namesEqual(name, u"THIS", true))
    return LocalComputerName();
  return name;
}

CRemoteFile::CRemoteFile(RpcClientFactory factory)
    : m_factory(std::move(factory)), m_client(OwnProgramPath()) {
  if (!m_factory) m_factory = [] { return std::make_unique<CRPCClientW>(); };
}

CRemoteFile::~CRemoteFile() { Close(); }

bool CRemoteFile::Open(const WCHAR* host, const WCHAR* path) {
  Close();
  const std::u16string name = path != nullptr ? path : u"";
  const std::u16string request =
      Request(u"<OPENFILE><FILE>" + escapeXmlText(name) + u"</FILE></OPENFILE>");
  Connect(host != nullptr ? host : u"");
  BSTR reply = nullptr;
  if (!m_rpc->SendString(kTextCommand, request.c_str(), &reply))
    Fail(u"CRemoteFile::Open(). SendString() failed!");
  if (reply == nullptr) Fail(u"CRemoteFile::Open(). 0 == bstrOut.m_str!");
  CXmlElement answer;
  const bool xml = answer.parse(reply);
  SysFreeString(reply);
  if (xml) {
    const CXmlElement times = answer.findChild(u"FILETIME");
    ReadTime(times, u"Creation", &creation);
    ReadTime(times, u"LastAccess", &lastAccess);
    ReadTime(times, u"LastWrite", &lastWrite);
  }
  m_name = name.substr(0, 259);
  m_position = 0;
  return true;
}

void CRemoteFile::Connect(const std::u16string& host) {
  m_host = host;
  m_rpc = m_factory();
  if (!m_rpc) Fail(u"CRemoteFile::Open(). m_pRpc = new CRPCClient --> 0");
  if (!m_rpc->Connect(kRemoteCallEndpoint, m_host.c_str(), m_client.c_str()))
    Fail(u"CRemoteFile::Open(). Connect() failed!");
}

void CRemoteFile::OpenBeside(const CRemoteFile& open) {
  Close();
  m_factory = open.m_factory;
  m_client = open.m_client;
  Connect(open.m_host);
  m_name = open.m_name;
}

uint32_t CRemoteFile::Read(void* buffer, uint32_t count) {
  ReplyBlock reply;
  const uint32_t length = ReadBlock(count, &reply);
  if (length > 0) std::memcpy(buffer, reply.data(), length);
  return length;
}

uint32_t CRemoteFile::ReadBlock(uint32_t count, ReplyBlock* out) {
  return ReadBlockAt(m_position, count, out);
}

uint32_t CRemoteFile::ReadBlockAt(uint32_t position, uint32_t count, ReplyBlock* out) {
  out->reset();
  if (!m_rpc || !m_rpc->isConnected()) return 0;
  m_position = position;
  WCHAR numbers[64];
  _snwprintf(numbers, 64, u"</FILE><FROM>%lu</FROM><COUNT>%lu</COUNT></READFILE>",
             static_cast<unsigned long>(m_position), static_cast<unsigned long>(count));
  const std::u16string request = Request(u"<READFILE><FILE>" + escapeXmlText(m_name) + numbers);
  const int bytes = static_cast<int>((request.size() + 1) * sizeof(WCHAR));
  void* reply = nullptr;
  uint32_t length = 0;
  if (!m_rpc->SendData(kDataCommand, request.c_str(), bytes, &reply, &length)) {
    TraceRemoteFile().error(u"CRemoteFile::Read(). m_pRpc->SendData(%d) failed!\n", bytes);
    Fail(u"CRemoteFile::Read() m_pRpc->SendData() failed!");
  }
  // The transport hands an empty answer (the end of the file) over as no
  // block at all.
  if (reply == nullptr && length == 0) return 0;
  if (reply == nullptr) {
    TraceRemoteFile().error(u"CRemoteFile::Read(%d). pOut(0x%x) cbOut(%lu)\n", bytes, 0u,
                            static_cast<unsigned long>(length));
    Fail(u"CRemoteFile::Read(). pOut(0)");
  }
  // Never more than was asked for: the surplus of a longer reply is dropped.
  if (length > count) {
    TraceRemoteFile().warning(
        u"CRemoteFile::Read(). %lu bytes answered for %lu asked; the surplus is dropped",
        static_cast<unsigned long>(length), static_cast<unsigned long>(count));
    length = count;
  }
  out->reset(reply, length);
  m_position += length;
  return length;
}

bool CRemoteFile::Close() {
  m_rpc.reset();
  m_host.clear();
  m_name.clear();
  m_position = 0;
  return true;
}

uint32_t CRemoteFile::ReadAt(const WCHAR* host, const WCHAR* path, uint32_t position,
                             uint32_t count, void* buffer) {
  uint32_t read = 0;
  try {
    Open(host, path);
    m_position = position;
    read = Read(buffer, count);
  } catch (const RemoteFileError& error) {
    TraceRemoteFile().error(u"CRemoteFile::ReadAt - %ls", error.text.c_str());
  }
  Close();
  return read;
}

HRESULT CopyRemoteFile(const WCHAR* order, CopyProgress progress, const RpcClientFactory& factory) {
  CXmlElement root;
  if (!root.parse(order)) return E_INVALIDARG;
  const std::u16string host = ResolveOwnAlias(root.getSubText(u"HOST"));
  const std::u16string source = root.getSubText(u"SOURCE");
  const std::u16string destination = root.getSubText(u"DESTINATION");
  const int asked = root.getSubInt(u"BUFFER");
  const uint32_t piece = asked >= 1 ? static_cast<uint32_t>(asked) : kDefaultPiece;
  if (destination.empty()) return E_INVALIDARG;
  // The bytes go into a file of their own beside the destination, which
  // takes its place only once the copy is complete.
  WCHAR suffix[32];
  _snwprintf(suffix, 32, u".%lu.part", static_cast<unsigned long>(GetCurrentProcessId()));
  const std::u16string temporary = destination + suffix;
  HRESULT result = E_UNEXPECTED;
  bool created = false;
  CRemoteFile remote(factory);
  {
    CFILEW local;
    try {
      remote.Open(host.c_str(), source.c_str());
      local.setUseExceptions(true);
      local.Create(temporary.c_str());
      created = true;
      if (CallbackStops(progress, 10, 0)) Fail(u"ERR_USER_BREAK");
      uint32_t copied = 0;
      {
        // Each piece is written from the block it arrived in while the next
        // ones are on their way.
        PieceWriter writer(&local);
        CReadAhead pieces(&remote, piece, kReadAheadDepth);
        for (;;) {
          ReplyBlock block;
          const uint32_t n = pieces.Next(&block);
          if (n > 0) writer.Put(std::move(block));
          if (CallbackStops(progress, 11, pieces.position())) Fail(u"ERR_USER_BREAK");
          if (n == 0) break;
        }
        copied = pieces.position();
        writer.Finish();
      }
      if (CallbackStops(progress, 12, copied)) Fail(u"ERR_USER_BREAK");
      TraceRemoteFile().plain(u"File copied. %lu bytes transferred\n",
                              static_cast<unsigned long>(copied));
      result = S_OK;
    } catch (const RemoteFileError& error) {
      TraceRemoteFile().error(u"Exception in Copy File! %ls", error.text.c_str());
    } catch (const WCHAR* text) {
      TraceRemoteFile().error(u"Exception in Copy File! %ls", text);
    } catch (...) {
      TraceRemoteFile().error(u"catch(...) Unknown Exception in Copy File!");
    }
    local.Close();
  }
  remote.Close();
  if (FAILED(result)) {
    if (created) DeleteFileW(temporary.c_str());
  } else if (!MoveFileExW(temporary.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    result = HRESULT_FROM_WIN32(GetLastError());
    DeleteFileW(temporary.c_str());
  } else {
    // The times of the remote file; this platform keeps no settable
    // creation time, so only the access and write times are given.
    HANDLE file = CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE ||
        !SetFileTime(file, nullptr, &remote.lastAccess, &remote.lastWrite))
      result = HRESULT_FROM_WIN32(GetLastError());
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return result;
}

}  // namespace quarrin
