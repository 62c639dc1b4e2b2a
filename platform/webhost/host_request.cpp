/*
 * Passes one HTTP request between the connection's side and extension code that works through the
 * callbacks in ecb_. Body bytes go from FeedBody through input_ to Read; response bytes go from
 * SendHeader and Write through output_ to PullResponse or TakeWholeBody. Both sides share lock_
 * and signal each change on changed_. Completion routines are gathered under lock_ but run after
 * it is released, each holding a reference to the object. DoneWithSession and ConnectionEnded each
 * give up one further reference, for the extension and the connection.
 */
#include "platform/webhost/host_request.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/base/errors.h"

#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413u
#endif

namespace {

// Limit on the body bytes waiting in input_; beyond it FeedBody waits, so a slow reader holds back
// the sender.
constexpr size_t kInputWindow = 256 * 1024;
// How long a synchronous write or a read waits for the connection.
constexpr auto kIoWait = std::chrono::seconds(60);
// Longest sleep of the waits that take a stopping flag, so they notice it even if nobody signals
// changed_.
constexpr auto kSlice = std::chrono::milliseconds(200);

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

CHostRequest::CHostRequest(std::string method, std::string path, std::string query,
                           std::map<std::string, std::string> headers, std::string remote_addr, uint16_t server_port,
                           uint64_t content_length, PostCompletion post)
    : method_(std::move(method)),
      path_(std::move(path)),
      query_(std::move(query)),
      remote_addr_(std::move(remote_addr)),
      headers_(std::move(headers)),
      server_port_(server_port),
      post_(std::move(post)) {
  // Header names must arrive in lower case: this lookup and the HTTP_ lookup in GetServerVariable
  // both use lower-case keys.
  auto type = headers_.find("content-type");
  if (type != headers_.end()) content_type_ = type->second;
  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = static_cast<DWORD>(HSE_VERSION_MAJOR) << 16 | HSE_VERSION_MINOR;
  ecb_.ConnID = this;
  ecb_.dwHttpStatusCode = 200;
  // The ECB points straight into the member strings, so they must not be modified while an
  // extension may read them. content_type_ has to be filled before its pointer is taken.
  ecb_.lpszMethod = method_.data();
  ecb_.lpszQueryString = query_.data();
  ecb_.lpszPathInfo = path_.data();
  ecb_.lpszPathTranslated = path_.data();
  // Lengths that do not fit are capped instead of truncated: 5 GiB is reported as 4294967295,
  // where a plain cast would give 1073741824.
  ecb_.cbTotalBytes = content_length >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(content_length);
  ecb_.cbAvailable = 0;
  ecb_.lpbData = nullptr;
  ecb_.lpszContentType = content_type_.data();
  ecb_.GetServerVariable = &CHostRequest::GetServerVariable;
  ecb_.WriteClient = &CHostRequest::WriteClient;
  ecb_.ReadClient = &CHostRequest::ReadClient;
  ecb_.ServerSupportFunction = &CHostRequest::ServerSupportFunction;
}

// Returns false only when stopping ends the wait. Example: with 200 KiB already waiting, a 100 KiB
// call adds 56 KiB and sleeps until Read makes room for the other 44.
bool CHostRequest::FeedBody(const char* data, size_t size, const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> lock(lock_);
  while (size > 0) {
    if (handed_back_) return true;  // nobody reads any more: drop the rest
    if (stopping) return false;
    const size_t room = input_.size() < kInputWindow ? kInputWindow - input_.size() : 0;
    if (room == 0) {
      changed_.wait_for(lock, kSlice);
      continue;
    }
    const size_t take = std::min(room, size);
    input_.append(data, take);
    data += take;
    size -= take;
    changed_.notify_all();
  }
  return true;
}

void CHostRequest::EndOfBody() {
  std::lock_guard<std::mutex> lock(lock_);
  input_ended_ = true;
  changed_.notify_all();
}

// Moves what has been fed so far into preloaded_, a string of its own, so that later appends to
// input_ cannot move the memory lpbData points to. It changes ecb_, so it belongs before the
// extension is started.
void CHostRequest::PreloadBody() {
  std::lock_guard<std::mutex> lock(lock_);
  preloaded_.swap(input_);
  input_.clear();
  ecb_.lpbData = reinterpret_cast<LPBYTE>(preloaded_.data());
  ecb_.cbAvailable = static_cast<DWORD>(std::min<size_t>(preloaded_.size(), ecb_.cbTotalBytes));
}

// True does not prove that a header exists: the extension may have handed the request back without
// sending one.
bool CHostRequest::WaitForHeader(const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> lock(lock_);
  while (!header_.sent && !handed_back_) {
    if (stopping) return false;
    changed_.wait_for(lock, kSlice);
  }
  return true;
}

// True once Read has been called. A response header or a hand-back also ends the wait, and the
// result is then false if no read took place.
bool CHostRequest::WaitForBodyWanted(const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> lock(lock_);
  while (!body_wanted_ && !header_.sent && !handed_back_) {
    if (stopping) return false;
    changed_.wait_for(lock, kSlice);
  }
  return body_wanted_;
}

CHostRequest::Header CHostRequest::ResponseHeader() {
  std::lock_guard<std::mutex> lock(lock_);
  return header_;
}

// Returns the number of bytes copied, 0 when the request is handed back and the queue is empty, or
// -1 on a close request or stop. Queued output is looked at first, so bytes written before a close
// request are still delivered. A 10000-byte chunk with max 4096 comes out as 4096, 4096 and 1808.
long CHostRequest::PullResponse(char* buffer, size_t max, const std::atomic<bool>& stopping) {
  // The connection asks for more once it sent what the last call gave it:
  // the asynchronous writes that ended there have gone out, and their
  // completions run here, on this thread, before anything else happens on
  // the connection (no hand-over to the completion thread).
  RunSentCompletions();
  long result = 0;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (!output_.empty()) {
      OutChunk& chunk = output_.front();
      const size_t n = std::min(max, chunk.size - chunk.offset);
      std::memcpy(buffer, chunk.Data() + chunk.offset, n);
      chunk.offset += n;
      if (chunk.offset == chunk.size) {
        // Must come before pop_front, as chunk refers to the queue's front element.
        WentOutLocked(chunk, &sent_);
        output_.pop_front();
        changed_.notify_all();
      }
      result = static_cast<long>(n);
      break;
    }
    if (close_asked_ || stopping) {
      result = -1;
      break;
    }
    if (handed_back_) {
      result = 0;
      break;
    }
    changed_.wait_for(lock, kSlice);
  }
  return result;
}

void CHostRequest::RunSentCompletions() {
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (sent_.empty()) return;
    completions.swap(sent_);
    // Marks this thread as the connection's, so that a synchronous Write made by a completion
    // routine returns without waiting for a PullResponse that cannot run meanwhile.
    own_thread_ = std::this_thread::get_id();
  }
  // lock_ is free here because the routines may call back into Write or Read, which take it.
  for (auto& c : completions) c();
  std::lock_guard<std::mutex> lock(lock_);
  own_thread_ = std::thread::id();
}

// The caller holds lock_. Routine and context are copied now, so registering another routine later
// does not affect this completion. The reference keeps ecb_ valid until the routine has returned.
void CHostRequest::WentOutLocked(const OutChunk& chunk, std::vector<std::function<void()>>* out) {
  if (!chunk.async || !completion_) return;
  const DWORD bytes = static_cast<DWORD>(chunk.size);
  PFN_HSE_IO_COMPLETION routine = completion_;
  void* context = completion_context_;
  AddRef();
  out->push_back([this, routine, context, bytes] {
    routine(&ecb_, context, bytes, 0);
    Release();
  });
}

bool CHostRequest::TakeWholeBody(std::string* body) {
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!header_.has_length || close_asked_ || connection_ended_) return false;
    uint64_t queued = 0;
    for (const OutChunk& chunk : output_) queued += chunk.size - chunk.offset;
    // Only a complete, untouched body qualifies. With a declared length of 500, queued chunks of
    // 200 and 300 are joined; if PullResponse has already taken 100, the sum is 400 and the queue
    // stays as it is.
    if (queued != header_.length) return false;
    body->clear();
    body->reserve(static_cast<size_t>(queued));
    for (const OutChunk& chunk : output_) {
      body->append(chunk.Data() + chunk.offset, chunk.size - chunk.offset);
      WentOutLocked(chunk, &completions);
    }
    output_.clear();
    changed_.notify_all();
  }
  for (auto& c : completions) post_(std::move(c));
  return true;
}

// The caller holds lock_ and sets connection_ended_ in the same locked step. Synchronous chunks
// get no completion; a Write waiting on one finds the queue empty and uses connection_ended_ to
// report failure.
void CHostRequest::FailPendingLocked(std::vector<std::function<void()>>* out) {
  for (OutChunk& chunk : output_) {
    if (!chunk.async || !completion_) continue;
    PFN_HSE_IO_COMPLETION routine = completion_;
    void* context = completion_context_;
    AddRef();
    out->push_back([this, routine, context] {
      routine(&ecb_, context, 0, ERROR_NETNAME_DELETED);
      Release();
    });
  }
  output_.clear();
}

void CHostRequest::ConnectionEnded() {
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // What went out last is reported before what can no longer go.
    completions.swap(sent_);
    connection_ended_ = true;
    // Wakes a waiting Read; bytes already in input_ can still be read.
    input_ended_ = true;
    FailPendingLocked(&completions);
    changed_.notify_all();
  }
  for (auto& c : completions) post_(std::move(c));
  // Must stay last, since it may destroy the object, post_ included.
  Release();
}

void CHostRequest::RunExtensionHere(PFN_HTTPEXTENSIONPROC proc) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    own_thread_ = std::this_thread::get_id();
  }
  const DWORD status = proc(&ecb_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    own_thread_ = std::thread::id();
  }
  ExtensionReturned(status);
}

void CHostRequest::ExtensionReturned(DWORD status) {
  if (status != HSE_STATUS_PENDING) DoneWithSession();
}

// May be reached both by request and by the extension's return status; handed_back_ ensures the
// reference is dropped once. The lock is released first because Release may destroy it.
void CHostRequest::DoneWithSession() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (handed_back_) return;
    handed_back_ = true;
    changed_.notify_all();
  }
  Release();
}

BOOL CHostRequest::Write(const void* data, DWORD bytes, DWORD flags) {
  std::unique_lock<std::mutex> lock(lock_);
  if (connection_ended_ || close_asked_ || handed_back_) {
    SetLastError(ERROR_NETNAME_DELETED);
    return FALSE;
  }
  const bool async = (flags & HSE_IO_ASYNC) != 0;
  if (async && !completion_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!header_.sent) header_.sent = true;  // raw output: 200 without header lines
  OutChunk chunk;
  // An asynchronous write keeps only the caller's pointer, so that buffer must stay valid until
  // the completion routine is called. A synchronous one is copied.
  if (async) chunk.borrowed = static_cast<const char*>(data);
  else chunk.copy.assign(static_cast<const char*>(data), bytes);
  chunk.size = bytes;
  chunk.async = async;
  chunk.id = next_id_++;
  const uint64_t id = chunk.id;
  if (bytes == 0 && async) {
    // Nothing to send: complete at once.
    PFN_HSE_IO_COMPLETION routine = completion_;
    void* context = completion_context_;
    // Taken before unlocking, because another thread may then end the session and drop its
    // reference.
    AddRef();
    lock.unlock();
    post_([this, routine, context] {
      routine(&ecb_, context, 0, 0);
      Release();
    });
    return TRUE;
  }
  // An empty chunk must not enter output_: PullResponse would return 0 for it, which means the end
  // of the response.
  if (bytes == 0) return TRUE;
  output_.push_back(std::move(chunk));
  // A synchronous write from extension code that runs on the connection's
  // thread cannot wait for that thread: its bytes go out as soon as that
  // code returns.
  if (async || std::this_thread::get_id() == own_thread_) {
    // The connection's thread, woken, finds the lock free.
    lock.unlock();
    changed_.notify_all();
    return TRUE;
  }
  changed_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kIoWait;
  for (;;) {
    // Ids rise and the queue is first in, first out, so a larger id at the front means this chunk
    // has left. Waiting for id 7 ends when 8 is in front or the queue is empty.
    const bool gone = output_.empty() || output_.front().id > id;
    if (gone) {
      // ConnectionEnded empties the queue too, so a missing chunk alone does not prove that it was
      // taken for sending.
      if (connection_ended_) {
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
      }
      return TRUE;
    }
    if (connection_ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      SetLastError(connection_ended_ ? ERROR_NETNAME_DELETED : ERROR_TIMEOUT);
      return FALSE;
    }
  }
}

// Returns what is there without waiting to fill the buffer: asked for 8192 with 3000 waiting, it
// gives 3000. Success with size 0 for a non-empty buffer means the body has ended. Setting
// body_wanted_ releases WaitForBodyWanted.
BOOL CHostRequest::Read(void* buffer, DWORD* size) {
  std::unique_lock<std::mutex> lock(lock_);
  body_wanted_ = true;
  changed_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kIoWait;
  while (input_.empty() && !input_ended_) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
  }
  // Once the connection has ended, an empty buffer is reported as an error, so a body cut short is
  // not mistaken for a complete one.
  if (input_.empty() && connection_ended_) {
    SetLastError(ERROR_NETNAME_DELETED);
    return FALSE;
  }
  const size_t n = std::min<size_t>(*size, input_.size());
  std::memcpy(buffer, input_.data(), n);
  input_.erase(0, n);
  *size = static_cast<DWORD>(n);
  changed_.notify_all();
  return TRUE;
}

BOOL CHostRequest::SendHeader(const HSE_SEND_HEADER_EX_INFO* info) {
  std::lock_guard<std::mutex> lock(lock_);
  // A raw Write marks the header as sent too, so a header must come before any output.
  if (header_.sent || connection_ended_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string status = info->pszStatus ? std::string(info->pszStatus) : std::string("200 OK");
  // Only the number is kept: "404 Not Found" gives 404, while text without a leading number gives
  // 0 and becomes 500.
  header_.status = std::atoi(status.c_str());
  if (header_.status < 100 || header_.status > 599) header_.status = 500;
  header_.keep_connection = info->fKeepConn != FALSE;
  const std::string text = info->pszHeader ? std::string(info->pszHeader) : std::string();
  size_t pos = 0;
  bool ended = false;  // the blank line that ends the header lines was seen
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // For a last line without a line break this lands past the end of the text, which ends the
    // loop.
    pos = end + 2;
    if (line.empty()) {
      ended = true;
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The length is kept as a number and left out of lines; TakeWholeBody compares it with the
    // queued bytes.
    if (lower == "content-length") {
      header_.has_length = true;
      header_.length = std::strtoull(value.c_str(), nullptr, 10);
      continue;
    }
    header_.lines.emplace_back(std::move(name), std::move(value));
  }
  // What follows the blank line is the start of the body and goes out with
  // the header, as the header text is sent as it stands; nobody waits for it.
  if (ended && pos < text.size()) {
    OutChunk chunk;
    chunk.copy = text.substr(pos);
    chunk.size = chunk.copy.size();
    chunk.id = next_id_++;
    output_.push_back(std::move(chunk));
  }
  // Set under the same lock as the fields and the first chunk, so WaitForHeader cannot see a
  // half-filled header.
  header_.sent = true;
  changed_.notify_all();
  return TRUE;
}

BOOL CHostRequest::GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  CHostRequest* r = FromConn(conn);
  if (!r || !name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value;
  const std::string n = name;
  if (n == "REMOTE_HOST" || n == "REMOTE_ADDR") {
    value = r->remote_addr_;
  } else if (n == "LOGON_USER" || n == "REMOTE_USER" || n == "AUTH_USER") {
    value = r->user_;
  } else if (n == "AUTH_TYPE") {
    value = r->auth_type_;
  } else if (n == "REQUEST_METHOD") {
    value = r->method_;
  } else if (n == "QUERY_STRING") {
    value = r->query_;
  } else if (n == "PATH_INFO" || n == "URL") {
    value = r->path_;
  } else if (n == "SERVER_PORT") {
    value = std::to_string(r->server_port_);
  } else if (n == "CONTENT_LENGTH") {
    value = std::to_string(r->ecb_.cbTotalBytes);
  } else if (n.rfind("HTTP_", 0) == 0) {
    // HTTP_USER_AGENT, for example, is looked up as user-agent.
    std::string header = n.substr(5);
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
    auto it = r->headers_.find(header);
    if (it == r->headers_.end()) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    value = it->second;
  } else {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  // The size includes the terminating null, so "GET" needs 4. A null buffer serves to ask for the
  // size.
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL CHostRequest::WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  CHostRequest* r = FromConn(conn);
  if (!r || !bytes || (!buffer && *bytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return r->Write(buffer, *bytes, flags);
}

BOOL CHostRequest::ReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
  CHostRequest* r = FromConn(conn);
  if (!r || !size || (!buffer && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return r->Read(buffer, size);
}

BOOL CHostRequest::ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                         LPDWORD data_type) {
  CHostRequest* r = FromConn(conn);
  if (!r) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER_EX:
      if (!buffer) break;
      return r->SendHeader(static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer));
    case HSE_REQ_IO_COMPLETION: {
      std::lock_guard<std::mutex> lock(r->lock_);
      r->completion_ = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
      // For this request the data_type argument carries the context pointer handed to the routine,
      // not a type.
      r->completion_context_ = data_type;
      return TRUE;
    }
    case HSE_REQ_DONE_WITH_SESSION:
      // This may release the last reference, so r must not be used afterwards.
      r->DoneWithSession();
      return TRUE;
    case HSE_REQ_CLOSE_CONNECTION: {
      std::lock_guard<std::mutex> lock(r->lock_);
      // Later writes fail, while PullResponse first hands out what is queued and then returns -1.
      r->close_asked_ = true;
      r->changed_.notify_all();
      return TRUE;
    }
    case HSE_REQ_SET_FLUSH_FLAG:
      return TRUE;  // every write goes out as soon as the connection takes it
    case HSE_REQ_GET_IMPERSONATION_TOKEN:
      // The host serves every request under its own user: no token.
      if (!buffer) break;
      *static_cast<HANDLE*>(buffer) = nullptr;
      return TRUE;
    default:
      break;
  }
  (void)size;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
