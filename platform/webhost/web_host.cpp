#include "platform/webhost/web_host.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/module/library_binding.h"
#include "platform/webhost/host_request.h"

namespace {

// The connection's state: the request while it runs, with the phase.
struct ConnectionState {
  CHostRequest* request = nullptr;
  const void* extension = nullptr;  // not yet started: the body is read ahead
  bool refused = false;
  bool answered = false;  // the response was queued before the body
  std::chrono::steady_clock::time_point body_deadline;
  std::string reply_token;  // the credential check's answer to the client
};

MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = key ? key : "";
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  (*headers)[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result CollectQuery(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::string*>(cls);
  if (!query->empty()) query->push_back('&');
  if (key) query->append(key);
  if (value) {
    query->push_back('=');
    query->append(value);
  }
  return MHD_YES;
}

ssize_t ReadResponse(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto* state = static_cast<std::pair<CHostRequest*, const std::atomic<bool>*>*>(cls);
  const long n = state->first->PullResponse(buf, max, *state->second);
  if (n > 0) return n;
  return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeReaderState(void* cls) { delete static_cast<std::pair<CHostRequest*, const std::atomic<bool>*>*>(cls); }

MHD_Result Answer(MHD_Connection* connection, unsigned status, const char* text,
                  const char* authenticate = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                           MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Connection", "close");
  if (authenticate) MHD_add_response_header(response, "WWW-Authenticate", authenticate);
  const MHD_Result ret = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return ret;
}

}  // namespace

bool CWebHost::AddExtension(const std::string& url_path, const std::string& library, std::string* error) {
  // Loaded as the platform loads libraries (its DllMain runs after its
  // static constructors, outside the loader's lock).
  PFN_GETEXTENSIONVERSION version = nullptr;
  Extension e;
  const zyl::platform::LibraryEntryPoint entries[] = {
      zyl::platform::RequiredEntry("GetExtensionVersion", &version),
      zyl::platform::RequiredEntry("HttpExtensionProc", &e.proc),
      zyl::platform::OptionalEntry("TerminateExtension", &e.terminate),
  };
  zyl::platform::LibraryBinding binding;
  const HRESULT bound = binding.Bind(library, entries, zyl::platform::LibraryPlace::kAsNamed);
  if (FAILED(bound) && binding.missing_entry().empty()) {
    *error = "cannot load " + library + ", error " + std::to_string(HRESULT_CODE(bound));
    return false;
  }
  HSE_VERSION_INFO info{};
  if (FAILED(bound) || !version(&info)) {
    *error = library + ": not an extension, or GetExtensionVersion failed";
    if (SUCCEEDED(bound) && e.terminate) e.terminate(HSE_TERM_MUST_UNLOAD);
    return false;
  }
  // The extension keeps the reference; Stop gives it back.
  e.library = binding.Detach();
  extensions_[url_path] = e;
  return true;
}

bool CWebHost::Start(const std::string& address, uint16_t port, const WebHostSettings& settings,
                     std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "bad address " + address;
    return false;
  }
  settings_ = settings;
  std::string why;
  // Without credentials of its own the host still serves: every request
  // then gets 401 unless anonymous requests are allowed.
  if (!settings_.allow_anonymous && !gate_.Start(&why)) std::fprintf(stderr, "zylwebhost: %s\n", why.c_str());
  {
    std::lock_guard<std::mutex> lock(lock_);
    completion_stop_ = false;
  }
  completion_thread_ = std::thread([this] { CompletionMain(); });
  daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
                             0, nullptr, nullptr, &CWebHost::Access,
                             this, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_NOTIFY_COMPLETED,
                             &CWebHost::Completed, this, MHD_OPTION_NOTIFY_CONNECTION,
                             &CWebHost::ConnectionChanged, this,
                             // A connection silent while a request or its body is
                             // awaited ends (a response being sent is not timed).
                             MHD_OPTION_CONNECTION_TIMEOUT, settings_.connection_timeout,
                             // One thread per connection: their number is bounded,
                             // and one address cannot take them all.
                             MHD_OPTION_CONNECTION_LIMIT, settings_.max_connections,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings_.max_connections_per_address,
                             MHD_OPTION_END);
  if (!daemon_) {
    *error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  return true;
}

void CWebHost::Stop() {
  stopping_ = true;
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  for (auto& [path, e] : extensions_)
    if (e.terminate) e.terminate(HSE_TERM_MUST_UNLOAD);
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(lock_);
    threads.swap(request_threads_);
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  {
    std::lock_guard<std::mutex> lock(lock_);
    completion_stop_ = true;
    changed_.notify_all();
  }
  if (completion_thread_.joinable()) completion_thread_.join();
  // The libraries stay mapped until the process ends: threads of the
  // platform libraries they brought in (COM, remoting) may outlive them.
  extensions_.clear();
}

void CWebHost::PostCompletion(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(lock_);
  completions_.push_back(std::move(work));
  changed_.notify_all();
}

void CWebHost::CompletionMain() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    // Without a bound: the thread lives until Stop, which wakes it.
    changed_.wait(lock, [&] { return completion_stop_ || !completions_.empty(); });
    if (completions_.empty()) return;  // stopping, nothing left
    std::function<void()> work = std::move(completions_.front());
    completions_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void CWebHost::RunExtension(Extension extension, CHostRequest* request) {
  const DWORD status = extension.proc(request->Ecb());
  request->ExtensionReturned(status);
  std::lock_guard<std::mutex> lock(lock_);
  finished_threads_.push_back(std::this_thread::get_id());
}

MHD_Result CWebHost::Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* upload_data, size_t* upload_data_size, void** con_cls) {
  return static_cast<CWebHost*>(cls)->OnAccess(connection, url, method, upload_data, upload_data_size, con_cls);
}

void CWebHost::Completed(void* /*cls*/, MHD_Connection* /*connection*/, void** con_cls,
                         MHD_RequestTerminationCode /*reason*/) {
  auto* state = static_cast<ConnectionState*>(*con_cls);
  if (!state) return;
  if (state->request) {
    // A request whose body was still being read ahead never reached its
    // extension: its reference goes too.
    if (state->extension) state->request->Release();
    state->request->ConnectionEnded();
  }
  delete state;
  *con_cls = nullptr;
}

void CWebHost::ConnectionChanged(void* /*cls*/, MHD_Connection* /*connection*/, void** socket_context,
                                 MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    *socket_context = new std::string();
  } else {
    delete static_cast<std::string*>(*socket_context);
    *socket_context = nullptr;
  }
}

MHD_Result CWebHost::OnAccess(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                       size_t* upload_data_size, void** con_cls) {
  auto* state = static_cast<ConnectionState*>(*con_cls);
  if (!state) {
    state = new ConnectionState();
    *con_cls = state;
    auto it = extensions_.find(url ? url : "");
    if (it == extensions_.end() || stopping_) {
      state->refused = true;
      return MHD_YES;
    }
    std::map<std::string, std::string> headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
    std::string user;
    if (!settings_.allow_anonymous) {
      const MHD_ConnectionInfo* si = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      auto* connection_user = si ? static_cast<std::string*>(si->socket_context) : nullptr;
      auto authorization = headers.find("authorization");
      if (authorization == headers.end() && connection_user && !connection_user->empty()) {
        user = *connection_user;
      } else {
        CNegotiateGate::Outcome outcome =
            gate_.Check(authorization == headers.end() ? "" : authorization->second);
        if (!outcome.accepted) {
          if (connection_user) connection_user->clear();
          // Answered before the body, which is never read.
          state->answered = true;
          return Answer(connection, 401, "Unauthorized", "Negotiate");
        }
        user = std::move(outcome.user);
        if (connection_user) *connection_user = user;
        if (!outcome.reply_token.empty()) state->reply_token = "Negotiate " + outcome.reply_token;
      }
    }
    // The raw query as the client sent it: libmicrohttpd splits it into
    // arguments, which are joined again ("a=b&c").
    std::string query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &query);
    uint64_t length = 0;
    auto cl = headers.find("content-length");
    if (cl != headers.end()) length = std::strtoull(cl->second.c_str(), nullptr, 10);
    // A body of unannounced length (chunked) may be of any size: it is never
    // read ahead.
    const bool unannounced = headers.count("transfer-encoding") != 0;
    std::string remote;
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (ci && ci->client_addr && ci->client_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ci->client_addr)->sin_addr, text, sizeof text);
      remote = text;
    }
    state->request = new CHostRequest(method ? method : "", url ? url : "", query, std::move(headers), remote,
                                      port_, length, [this](std::function<void()> w) { PostCompletion(std::move(w)); });
    CHostRequest* request = state->request;
    if (!user.empty()) request->SetUser(user, "Negotiate");
    state->body_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.request_timeout);
    // A request whose body is none or small enough to be read ahead runs
    // its extension on this thread once the body is in.
    if (!unannounced && length <= kReadAhead) {
      state->extension = &it->second;
      return MHD_YES;
    }
    StartRequestThread(it->second, request);
    if (length == 0 || request->WaitForBodyWanted(stopping_)) return MHD_YES;
    // The extension answered without the body: the answer goes at once
    // and the body is never read.
    state->answered = true;
    return QueueResponse(connection, request, state->reply_token);
  }
  if (state->answered) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (state->refused) {
    if (*upload_data_size != 0) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    return Answer(connection, 404, "Not Found");
  }
  CHostRequest* request = state->request;
  if (*upload_data_size != 0) {
    // A body that takes longer than the request time-out ends the
    // connection (the extension's reads then fail).
    if (std::chrono::steady_clock::now() > state->body_deadline) return MHD_NO;
    if (!request->FeedBody(upload_data, *upload_data_size, stopping_)) return MHD_NO;
    *upload_data_size = 0;
    return MHD_YES;
  }
  request->EndOfBody();
  if (state->extension) {
    const Extension extension = *static_cast<const Extension*>(state->extension);
    state->extension = nullptr;
    request->PreloadBody();
    // The extension has its whole body and nothing to wait for on this
    // connection: it runs here, with no thread started and no hand-over;
    // what it writes goes out once it returns (or from its other threads).
    request->RunExtensionHere(extension.proc);
  }
  return QueueResponse(connection, request, state->reply_token);
}

MHD_Result CWebHost::QueueResponse(MHD_Connection* connection, CHostRequest* request,
                                   const std::string& reply_token) {
  if (!request->WaitForHeader(stopping_)) return MHD_NO;
  const CHostRequest::Header header = request->ResponseHeader();
  if (!header.sent) return Answer(connection, 500, "");
  // A response whose bytes are all there goes in one send with its head;
  // any other is pulled from the request as the extension writes it.
  MHD_Response* response = nullptr;
  std::string body;
  if (request->TakeWholeBody(&body)) {
    response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  } else {
    auto* reader = new std::pair<CHostRequest*, const std::atomic<bool>*>(request, &stopping_);
    response = MHD_create_response_from_callback(header.has_length ? header.length : MHD_SIZE_UNKNOWN, 16 * 1024,
                                                 &ReadResponse, reader, &FreeReaderState);
    if (!response) delete reader;
  }
  if (!response) return MHD_NO;
  for (const auto& [name, value] : header.lines) MHD_add_response_header(response, name.c_str(), value.c_str());
  if (!header.keep_connection) MHD_add_response_header(response, "Connection", "close");
  if (!reply_token.empty()) MHD_add_response_header(response, "WWW-Authenticate", reply_token.c_str());
  const MHD_Result ret = MHD_queue_response(connection, static_cast<unsigned>(header.status), response);
  MHD_destroy_response(response);
  return ret;
}

void CWebHost::StartRequestThread(const Extension& extension, CHostRequest* request) {
  std::lock_guard<std::mutex> lock(lock_);
  // Threads that ended are joined here, so that the list stays short.
  for (auto t = request_threads_.begin(); t != request_threads_.end();) {
    if (std::find(finished_threads_.begin(), finished_threads_.end(), t->get_id()) != finished_threads_.end()) {
      finished_threads_.remove(t->get_id());
      t->join();
      t = request_threads_.erase(t);
    } else {
      ++t;
    }
  }
  request_threads_.emplace_back([this, extension, request] { RunExtension(extension, request); });
}
