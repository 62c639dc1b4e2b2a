#include "monitor/vigrem/adapter_notifier.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <set>
#include <vector>

#include "monitor/vigrem/monitor_trace.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/net/net_links.h"

namespace vigrem {
namespace {

constexpr unsigned kLowerUp = 0x10000;  // IFF_LOWER_UP: the link has carrier

}  // namespace

CAdapterNotifier::~CAdapterNotifier() { stop(); }

HRESULT CAdapterNotifier::start() {
  if (m_thread.joinable()) return S_OK;
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopFd < 0) return HRESULT_FROM_WIN32(zyl::platform::ErrorFromErrno(errno));
  std::promise<void> seeded;
  std::future<void> watching = seeded.get_future();
  try {
    m_thread = std::thread([this, seeded = std::move(seeded)]() mutable { userThreadProc(&seeded); });
  } catch (const std::system_error& error) {
    close(m_stopFd);
    m_stopFd = -1;
    return HRESULT_FROM_WIN32(zyl::platform::ErrorFromErrno(error.code().value()));
  }
  // A change made once start() has returned must reach the owner: the links
  // are read, with a socket open or the first set-up failed, before that.
  watching.wait();
  return S_OK;
}

HRESULT CAdapterNotifier::stop() {
  if (m_stopFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(m_stopFd, &one, sizeof(one));
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_stopFd >= 0) close(m_stopFd);
  m_stopFd = -1;
  return 0;
}

bool CAdapterNotifier::waitStop(DWORD ms) {
  pollfd stop{m_stopFd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&stop, 1, static_cast<int>(ms));
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

int CAdapterNotifier::openEventSocket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void CAdapterNotifier::resync(bool report) {
  std::vector<zyl::platform::NetAdapter> adapters;
  if (zyl::platform::ReadNetlinkAdapters(&adapters) != 0) return;
  std::map<int, Link> links;
  for (const zyl::platform::NetAdapter& adapter : adapters)
    links[adapter.index] = Link{adapter.name, (adapter.flags & kLowerUp) != 0,
                                std::string(adapter.address.begin(), adapter.address.end())};
  std::vector<std::string> changed;
  for (const auto& [index, link] : links) {
    auto known = m_links.find(index);
    if (known != m_links.end() && known->second.carrier != link.carrier) changed.push_back(link.name);
  }
  m_links.swap(links);
  if (!report) return;
  for (const std::string& name : changed) onCableEvent(zyl::platform::Utf8ToUtf16Lossy(name).c_str());
  onIPChanged();
}

bool CAdapterNotifier::readBatch(int fd) {
  alignas(nlmsghdr) char buffer[32768];
  std::vector<std::string> cables;
  bool ip_changed = false;
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ENOBUFS) {
        // The kernel dropped notifications: read the state afresh.
        Trace(kTypeWarning, kLevelAdapter, u"CAdapterNotifier::userThreadProc() notifications lost, re-reading links");
        resync(true);
        continue;
      }
      Trace(kTypeError, kLevelAdapter, u"CAdapterNotifier::userThreadProc() recv failed, errno(%d)", errno);
      return false;
    }
    size_t left = static_cast<size_t>(got);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      const uint16_t type = message->nlmsg_type;
      if (type == RTM_NEWADDR || type == RTM_DELADDR) {
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
          const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
          if (info->ifa_family == AF_INET) ip_changed = true;
        }
        continue;
      }
      if ((type != RTM_NEWLINK && type != RTM_DELLINK) || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
      if (type == RTM_DELLINK) {
        if (m_links.erase(info->ifi_index) != 0) ip_changed = true;
        continue;
      }
      std::string name, address;
      int attributes = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
      for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, attributes);
           attribute = RTA_NEXT(attribute, attributes)) {
        const char* data = static_cast<const char*>(RTA_DATA(attribute));
        if (attribute->rta_type == IFLA_IFNAME) name.assign(data, strnlen(data, RTA_PAYLOAD(attribute)));
        if (attribute->rta_type == IFLA_ADDRESS) address.assign(data, RTA_PAYLOAD(attribute));
      }
      const bool carrier = (info->ifi_flags & kLowerUp) != 0;
      auto known = m_links.find(info->ifi_index);
      if (known == m_links.end()) {
        m_links[info->ifi_index] = Link{name, carrier, address};
        ip_changed = true;  // a new link
        continue;
      }
      if (!name.empty()) known->second.name = name;
      if (!address.empty() && address != known->second.address) {
        // Another hardware address: to the adapter list, another adapter.
        known->second.address = address;
        ip_changed = true;
      }
      if (known->second.carrier != carrier) {
        known->second.carrier = carrier;
        cables.push_back(known->second.name);
      }
    }
  }
  for (const std::string& name : cables) onCableEvent(zyl::platform::Utf8ToUtf16Lossy(name).c_str());
  if (ip_changed) onIPChanged();
  return true;
}

void CAdapterNotifier::userThreadProc(std::promise<void>* seeded_signal) {
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterNotifier::userThreadProc() ----->>>>>");
  DWORD retry_ms = kFirstRetryMs;
  // The links are read once a socket is open or the first set-up failed;
  // changes from then on reach the owner, also those made while the set-up
  // fails.
  bool seeded = false;
  bool missed = false;
  for (;;) {
    const int fd = openEventSocket();
    if (fd < 0) {
      Trace(kTypeError, kLevelAdapter,
            u"CAdapterNotifier::userThreadProc() event set-up failed, errno(%d); again in %u ms", errno,
            static_cast<unsigned>(retry_ms));
      if (!seeded) {
        resync(false);
        seeded_signal->set_value();
      }
      seeded = missed = true;
      if (waitStop(retry_ms)) break;
      retry_ms = retry_ms >= kMaxRetryMs / 2 ? kMaxRetryMs : retry_ms * 2;
      continue;
    }
    // Events from here on reach the socket; what happened while there was
    // none is read now.
    if (!seeded || missed) resync(seeded);
    if (!seeded) seeded_signal->set_value();
    seeded = true;
    missed = false;
    bool broken = false;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(kIdleMs));
      if (ready < 0) {
        if (errno == EINTR) continue;
        broken = true;
        break;
      }
      if (fds[1].revents != 0) break;
      if (ready == 0) {
        onTimeout();
        continue;
      }
      if (!readBatch(fd)) {
        broken = true;
        break;
      }
      retry_ms = kFirstRetryMs;
    }
    close(fd);
    if (!broken) break;
    missed = true;
    if (waitStop(retry_ms)) break;
    retry_ms = retry_ms >= kMaxRetryMs / 2 ? kMaxRetryMs : retry_ms * 2;
  }
  Trace(kTypeInfo, kLevelAdapter, u"CAdapterNotifier::userThreadProc() <<<<<-----");
}

}  // namespace vigrem
