/*
 * Plays a remote client against a transport provider and builds the library directory that a
 * provider is bound from. Load has to succeed before Connect and Send, which call through the
 * pointers it fills. Connect passes the object's own address as context, and Callback turns it
 * back into the object to queue telegrams and count rundowns under lock_. Next and WaitRundown
 * sleep on changed_ until that state satisfies them or the time is up.
 */
#include "central/server/tests/pal_remote_client.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "tests/support/instance_fixture.h"

namespace harbek_test {

bool RemoteClient::Load() {
  HMODULE grendam = LoadLibraryW(u"Grendam_x64.dll");
  if (grendam == nullptr) return false;
  connect_ = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(grendam, "PAL_Connect"));
  send_ = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(grendam, "PAL_Send"));
  return connect_ && send_;
}

// The context is a plain pointer, so the object has to outlive its connection.
HRESULT RemoteClient::Callback(ULONG64, DWORD event, void* data, DWORD length, ULONG64 context) {
  auto* self = reinterpret_cast<RemoteClient*>(context);
  std::lock_guard<std::mutex> lock(self->lock_);
  if (event == PAL_RUNDOWN) {
    ++self->rundowns_;
  } else if (event == PAL_DATA && data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (QvEIsContainer(bytes, length)) {
      QvEForEachContainerTelegram(
          bytes, length,
          [](void* c, const uint8_t* t, uint32_t n) {
            // Each telegram is copied out, so the queue does not depend on the provider's buffer.
            static_cast<RemoteClient*>(c)->received_.emplace_back(t, t + n);
          },
          self);
    } else if (length >= sizeof(QvETelegramHeader)) {
      // Data shorter than a telegram header is dropped without a trace.
      self->received_.emplace_back(bytes, bytes + length);
    }
  }
  // Next and WaitRundown wait on the same condition for different things, so all waiters are woken
  // and test again.
  self->changed_.notify_all();
  return S_OK;
}

HRESULT RemoteClient::Connect(const std::string& address, const std::string& port) {
  return connect_(zyl::platform::Utf8ToUtf16Lossy(address).c_str(),
                  zyl::platform::Utf8ToUtf16Lossy(port).c_str(), &Callback, QvETransportAlloc,
                  QvETransportFree, reinterpret_cast<ULONG64>(this), &connection_);
}

HRESULT RemoteClient::Send(QvETelegramHeader* telegram, uint32_t length) {
  return send_(connection_, telegram, length);
}

bool RemoteClient::Next(std::vector<uint8_t>* telegram, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // On a timeout `*telegram` keeps its old content.
  if (!changed_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return false;
  *telegram = std::move(received_.front());
  received_.pop_front();
  return true;
}

bool RemoteClient::WaitRundown(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // The count is not reset, so a rundown that came before the call satisfies it at once.
  return changed_.wait_for(lock, timeout, [&] { return rundowns_ > 0; });
}

int RemoteClient::Rundowns() {
  std::lock_guard<std::mutex> lock(lock_);
  return rundowns_;
}

std::string MakeProviderLibraryDirectory(const std::string& product_dir,
                                         const std::string& plonder_double) {
  std::string dir = zyl::test::MakeTempDirectory("zyl-data-path-lib");
  if (dir.empty()) return dir;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(product_dir, error)) {
    const std::string name = entry.path().filename().string();
    // The name is kept free for the double linked at the end; creating a link fails on a name that
    // exists.
    if (name == "libPlonder.so") continue;
    if (name == "libGrendam.so" || name == "libGorlin.so") {
      std::filesystem::copy_file(entry.path(), dir + "/" + name, error);
    } else {
      std::filesystem::create_symlink(entry.path(), dir + "/" + name, error);
    }
    // Leaves at the first failure, because the next successful call would clear `error`.
    if (error) break;
  }
  if (!error) std::filesystem::create_symlink(plonder_double, dir + "/libPlonder.so", error);
  if (error) {
    zyl::test::RemoveTree(dir);
    return {};
  }
  return dir;
}

QvETelegramHeader HeaderOf(const std::vector<uint8_t>& telegram) {
  // A telegram too short for a header gives an all-zero one.
  QvETelegramHeader h{};
  if (telegram.size() >= sizeof(h)) std::memcpy(&h, telegram.data(), sizeof(h));
  return h;
}

}  // namespace harbek_test
