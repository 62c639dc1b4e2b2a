// CHostRequest: one HTTP request of the web-server host as an extension sees
// it: the extension control block and the server functions behind it.
//
// Data flow: the connection's thread (libmicrohttpd, one thread per
// connection) feeds body bytes into a bounded input window that ReadClient
// drains, and pulls response bytes that WriteClient queued. A synchronous
// write returns once its bytes went to the connection (from extension code
// on the connection's own thread: at once, they go when that code returns);
// an asynchronous one
// returns at once and its completion routine runs once they went (error 0):
// on the connection's thread when it comes for more bytes, else (the
// response ended, or was taken whole) on the host's completion thread;
// when the connection ended first, on the completion thread with
// ERROR_NETNAME_DELETED. An asynchronous write's bytes are not copied: its
// buffer must stay valid and unchanged until its completion routine runs.
// A write of no bytes completes at once on the completion thread (an
// extension has one asynchronous write outstanding at a time, so its
// routines never overlap).
//
// Lifetime: reference counted: the connection holds one reference until
// the request is completed there, the extension one until it hands the
// request back (HSE_REQ_DONE_WITH_SESSION, or a status other than
// HSE_STATUS_PENDING), each queued completion one.
//
// Threads: the connection's thread, the extension's threads and the
// completion thread; one mutex guards everything below, and no extension
// code (completion routines included) is called while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/webhost/http_extension.h"

class CHostRequest {
 public:
  using PostCompletion = std::function<void(std::function<void()>)>;

  CHostRequest(std::string method, std::string path, std::string query, std::map<std::string, std::string> headers,
               std::string remote_addr, uint16_t server_port, uint64_t content_length, PostCompletion post);
  CHostRequest(const CHostRequest&) = delete;
  CHostRequest& operator=(const CHostRequest&) = delete;

  EXTENSION_CONTROL_BLOCK* Ecb() { return &ecb_; }
  // The authenticated user and scheme (LOGON_USER, REMOTE_USER, AUTH_TYPE);
  // before the extension starts.
  void SetUser(std::string user, std::string scheme) {
    user_ = std::move(user);
    auth_type_ = std::move(scheme);
  }
  static CHostRequest* FromConn(HCONN conn) { return static_cast<CHostRequest*>(conn); }

  void AddRef() { ++references_; }
  void Release() {
    if (--references_ == 0) delete this;
  }

  // --- the connection's side ---
  // Body bytes from the client; waits while the input window is full.
  // False when the host is stopping.
  bool FeedBody(const char* data, size_t size, const std::atomic<bool>& stopping);
  void EndOfBody();
  // Before the extension starts, with the whole body read ahead: the body
  // becomes the control block's lpbData/cbAvailable, so that the extension
  // needs no ReadClient for it (later reads answer 0 bytes, the end).
  void PreloadBody();
  // Waits until the extension sent its response header or handed the
  // request back. False when the host is stopping first.
  bool WaitForHeader(const std::atomic<bool>& stopping);
  // Waits until the extension asks for the body (true) or answers without
  // it (false: the response can go before any body is read).
  bool WaitForBodyWanted(const std::atomic<bool>& stopping);
  struct Header {
    bool sent = false;
    int status = 500;
    std::vector<std::pair<std::string, std::string>> lines;
    bool keep_connection = false;
    bool has_length = false;
    uint64_t length = 0;
  };
  Header ResponseHeader();
  // When the header announced a length and the extension already wrote
  // exactly that many bytes: takes them all into *body (its writes have
  // gone out: synchronous writers return, completions are posted), so that
  // the connection sends the response at once. False otherwise (nothing
  // taken).
  bool TakeWholeBody(std::string* body);
  // Copies up to `max` response bytes: > 0 bytes, 0 end of the response,
  // -1 the response broke off (or the host is stopping).
  long PullResponse(char* buffer, size_t max, const std::atomic<bool>& stopping);
  // The connection is done with the request (sent, or broken off).
  void ConnectionEnded();
  // The extension's status from HttpExtensionProc.
  void ExtensionReturned(DWORD status);
  // Runs `proc` on the connection's thread (the body is all there) and
  // takes its status; its synchronous writes do not wait meanwhile.
  void RunExtensionHere(PFN_HTTPEXTENSIONPROC proc);

 private:
  ~CHostRequest() = default;

  static BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags);
  static BOOL ReadClient(HCONN conn, LPVOID buffer, LPDWORD size);
  static BOOL ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD data_type);

  BOOL Write(const void* data, DWORD bytes, DWORD flags);
  BOOL Read(void* buffer, DWORD* size);
  BOOL SendHeader(const HSE_SEND_HEADER_EX_INFO* info);
  void DoneWithSession();
  // Runs the completions in sent_ on the calling (the connection's) thread.
  void RunSentCompletions();
  // Completions of writes that can no longer go out; under the lock.
  void FailPendingLocked(std::vector<std::function<void()>>* out);

  // Bytes queued for the connection: a copy of a synchronous write's (its
  // caller may reuse the buffer at once), or an asynchronous write's own
  // buffer, which stays the extension's until the completion routine runs.
  struct OutChunk {
    std::string copy;
    const char* borrowed = nullptr;
    size_t size = 0;
    size_t offset = 0;
    bool async = false;
    uint64_t id = 0;
    const char* Data() const { return borrowed != nullptr ? borrowed : copy.data(); }
  };
  // The completion of `chunk`, which went out, into *out; under the lock.
  void WentOutLocked(const OutChunk& chunk, std::vector<std::function<void()>>* out);

  std::string method_, path_, query_, content_type_, remote_addr_, user_, auth_type_;
  std::map<std::string, std::string> headers_;  // names lower-case
  uint16_t server_port_;
  EXTENSION_CONTROL_BLOCK ecb_{};
  PostCompletion post_;
  std::atomic<int> references_{2};  // the connection and the extension

  std::mutex lock_;
  std::condition_variable changed_;
  std::string input_;
  std::string preloaded_;  // what lpbData shows; unchanged while the extension runs
  bool input_ended_ = false;
  bool body_wanted_ = false;  // the extension called ReadClient
  Header header_;
  std::deque<OutChunk> output_;
  uint64_t next_id_ = 1;
  uint64_t done_sync_id_ = 0;  // the last synchronous write that went out
  bool handed_back_ = false;   // DONE_WITH_SESSION
  bool close_asked_ = false;   // HSE_REQ_CLOSE_CONNECTION
  bool connection_ended_ = false;
  // Completions of asynchronous writes whose bytes the connection took and
  // has been sending since; the next PullResponse runs them.
  std::vector<std::function<void()>> sent_;
  // The connection's thread while it runs extension code (the extension
  // itself or completion routines): its synchronous writes do not wait.
  std::thread::id own_thread_;
  PFN_HSE_IO_COMPLETION completion_ = nullptr;
  void* completion_context_ = nullptr;
};
