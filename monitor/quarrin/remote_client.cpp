#include "monitor/quarrin/remote_client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commlib/rpc_client_w.h"
#include "monitor/quarrin/quarrin_trace.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/scarrow_link.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/apartment/co_init.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace quarrin {
namespace {

constexpr DWORD kAgentTimeoutMs = 2000;
constexpr size_t kHostChars = 255;

bool IsYes(const std::u16string& text) {
  return namesEqual(text, u"YES", true) || namesEqual(text, u"TRUE", true);
}

// The workers of asynchronous commands that have not finished.
struct AsyncWorkers {
  std::mutex lock;
  std::condition_variable done;
  int running = 0;

  void Begin() {
    std::lock_guard<std::mutex> hold(lock);
    ++running;
  }
  void End() {
    std::lock_guard<std::mutex> hold(lock);
    if (--running == 0) done.notify_all();
  }
};

AsyncWorkers& Workers() {
  static auto* workers = new AsyncWorkers;  // never destroyed: workers may outlive statics
  return *workers;
}

}  // namespace

HRESULT CRemoteClient::doRemoteCommand(const WCHAR* sender, const WCHAR* command, BSTR* reply) {
  CXmlElement root;
  if (!root.parse(command)) return E_FAIL;
  std::u16string receiver = root.getSubText(u"Receiver");
  if (receiver.empty()) receiver = root.getSubText(u"HOST");
  receiver = ResolveOwnAlias(receiver);
  if (receiver.empty()) {
    TraceRemoteClient().error(u"<doRemoteCommand>Host element is empty.%ls</doRemoteCommand>",
                              command);
    return E_FAIL;
  }
  if (receiver == u"*") {
    const std::u16string text = u"<Multicast>" + std::u16string(command) + u"<Sender>" +
                                escapeXmlText(LocalComputerName()) + u"</Sender><SenderProcess>" +
                                escapeXmlText(sender != nullptr ? sender : u"") +
                                u"</SenderProcess></Multicast>";
    return sendToLocalAgent(text.c_str());
  }
  const WCHAR* endpoint = namesEqual(root.getSubText(u"ProcessContext"), u"OSTRIG", true)
                              ? kAgentEndpoint
                              : kRemoteCallEndpoint;
  if (IsYes(root.getSubText(u"ASYNCHRON")))
    return doAsyncCommand(endpoint, receiver.c_str(), command);
  return doCommand(sender, endpoint, receiver.c_str(), command, reply);
}

HRESULT CRemoteClient::doCommand(const WCHAR* client, const WCHAR* endpoint, const WCHAR* host,
                                 const WCHAR* command, BSTR* reply) {
  TraceRemoteClient().traceEx(nullptr, u"info", kTypeInfo, 1, u"<doRPCCommand>%ls</doRPCCommand>",
                              command);
  const HRESULT hr = std::u16string_view(endpoint) == kAgentEndpoint
                         ? sendToAgentOf(host, command, reply)
                         : sendToEndpoint(client, endpoint, host, command, reply);
  if (SUCCEEDED(hr))
    TraceRemoteClient().traceEx(nullptr, u"info", kTypeInfo, 1, u"<RPCAnswer>%ls</RPCAnswer>",
                                reply != nullptr && *reply != nullptr ? *reply : u"null");
  else
    TraceRemoteClient().error(u"<RPCError>hr(0x%08x)</RPCError>", static_cast<unsigned>(hr));
  return hr;
}

HRESULT CRemoteClient::doAsyncCommand(const WCHAR* endpoint, const WCHAR* host,
                                      const WCHAR* command) {
  std::u16string name = host != nullptr ? host : u"";
  if (name.size() > kHostChars) name.resize(kHostChars);
  return startWorker(endpoint, name, command) ? S_OK : E_FAIL;
}

bool CRemoteClient::startWorker(const std::u16string& endpoint, const std::u16string& host,
                                const std::u16string& command) {
  Workers().Begin();
  try {
    std::thread([endpoint, host, command] {
      {
        const CCoInit com(COINIT_MULTITHREADED);
        CRemoteClient client;
        BSTR reply = nullptr;
        client.doCommand(OwnProgramPath().c_str(), endpoint.c_str(), host.c_str(),
                         command.c_str(), &reply);
        SysFreeString(reply);
      }
      Workers().End();
    }).detach();
    return true;
  } catch (...) {
    Workers().End();
    return false;
  }
}

bool CRemoteClient::WaitForAsyncCommands(DWORD timeout_ms) {
  AsyncWorkers& workers = Workers();
  std::unique_lock<std::mutex> hold(workers.lock);
  return workers.done.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                               [&workers] { return workers.running == 0; });
}

HRESULT CRemoteClient::sendToAgentOf(const WCHAR* host, const WCHAR* command, BSTR* reply) {
  ScarrowLink scarrow;
  const HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  LONG executor = 0;
  return scarrow.sendCommand(u"CRemoteClient::doCommand()", host, u"TYPE_REMOTECALL", command,
                             kAgentTimeoutMs, reply, &executor);
}

HRESULT CRemoteClient::sendToEndpoint(const WCHAR* client, const WCHAR* endpoint, const WCHAR* host,
                                      const WCHAR* command, BSTR* reply) {
  CRPCClientW rpc;
  HRESULT hr = E_FAIL;
  if (rpc.Connect(endpoint, host, client)) {
    BSTR answer = nullptr;
    if (rpc.SendString(kTextCommand, command, &answer)) {
      hr = rpc.lastStatus();
      if (reply != nullptr) {
        *reply = answer;
        answer = nullptr;
      }
    }
    SysFreeString(answer);
    rpc.Disconnect();
  }
  return hr;
}

HRESULT CRemoteClient::sendToLocalAgent(const WCHAR* text) {
  ScarrowLink scarrow;
  const HRESULT hr = scarrow.Bind();
  if (FAILED(hr)) return hr;
  BSTR answer = nullptr;
  const HRESULT talked =
      scarrow.ostrigTalk(u"Quarrin.dll.CRemoteClient::doRemoteCommand()", text, &answer);
  SysFreeString(answer);
  return talked;
}

}  // namespace quarrin
