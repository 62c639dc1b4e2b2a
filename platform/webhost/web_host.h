// CWebHost: the web-server host program's server: one HTTP listener
// (libmicrohttpd, one thread per connection) on the given address and port,
// extension libraries loaded by path and mapped to URL paths
// ("/ZylWebBridge/Nesbrin.dll" -> a library file), and the completion
// thread that runs the extensions' completion routines one at a time.
//
// A request whose path is an extension's gets a CHostRequest. A body of at
// most kReadAhead bytes is read before the extension starts, so that a slow
// client holds none of its threads, and reaches the extension in the
// control block (lpbData, cbAvailable); such a request (or one without a
// body) runs the extension's HttpExtensionProc on the connection's thread.
// A larger body's extension runs on a host thread of its own, so that it
// may read the body while the connection's thread still receives it.
// Other paths get 404.
// Unless the settings allow anonymous requests, a request without an
// accepted Negotiate credential gets 401 before any extension sees it; a
// connection stays authenticated for its later requests.
//
// Owner: the program's main. Start and Stop from the main thread; Stop ends
// the listener (every connection), calls TerminateExtension, waits for the
// request threads and the completion thread; the libraries stay loaded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/types.h"
#include "platform/webhost/host_settings.h"
#include "platform/webhost/http_extension.h"
#include "platform/webhost/negotiate_gate.h"

#include <microhttpd.h>

class CWebHost {
 public:
  CWebHost() = default;
  CWebHost(const CWebHost&) = delete;
  CWebHost& operator=(const CWebHost&) = delete;
  ~CWebHost() { Stop(); }

  // Loads `library` and maps `url_path` to it; false (with a message in
  // *error) when it cannot be loaded or its GetExtensionVersion fails.
  bool AddExtension(const std::string& url_path, const std::string& library, std::string* error);
  // Listens on `address` (IPv4 dotted) and `port` (0: any free port) with
  // the limits and the credential rule of `settings`.
  bool Start(const std::string& address, uint16_t port, const WebHostSettings& settings, std::string* error);
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  struct Extension {
    HMODULE library = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    PFN_TERMINATEEXTENSION terminate = nullptr;
  };

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                    const char* version, const char* upload_data, size_t* upload_data_size, void** con_cls);
  static void Completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode reason);
  // Keeps the user a connection authenticated as (its socket context).
  static void ConnectionChanged(void* cls, MHD_Connection* connection, void** socket_context,
                                MHD_ConnectionNotificationCode code);
  MHD_Result OnAccess(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
               size_t* upload_data_size, void** con_cls);
  MHD_Result QueueResponse(MHD_Connection* connection, class CHostRequest* request, const std::string& reply_token);
  void StartRequestThread(const Extension& extension, class CHostRequest* request);
  void PostCompletion(std::function<void()> work);
  void CompletionMain();
  void RunExtension(Extension extension, class CHostRequest* request);

  // Bodies up to this size arrive whole before the extension starts.
  static constexpr uint64_t kReadAhead = 48 * 1024;

  std::map<std::string, Extension> extensions_;
  WebHostSettings settings_;
  CNegotiateGate gate_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex lock_;  // completions, request threads
  std::condition_variable changed_;
  std::deque<std::function<void()>> completions_;
  bool completion_stop_ = false;
  std::thread completion_thread_;
  std::list<std::thread> request_threads_;
  std::list<std::thread::id> finished_threads_;
};
