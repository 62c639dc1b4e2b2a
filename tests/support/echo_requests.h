// Echo requests (pings) of a network namespace: how many arrived, read
// through a process that runs in it (/proc/<pid>/net/snmp shows that
// process's namespace), and whether the calling process's namespace answers
// them. Used inside test hosts only: the knob is the namespace's own.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zyl::test {

// Echo requests received so far by the namespace that process `pid` runs in
// ("self": this process), answered or not; 0 when none came or the counters
// cannot be read.
inline long EchoRequestsReceived(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("IcmpMsg:", 0) != 0) continue;
    if (!std::getline(in, values)) break;
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value)
      if (name == "InType8") return std::stol(value);
    break;
  }
  return 0;
}

// Makes the calling process's network namespace ignore echo requests (or
// answer them again); false when the setting could not be written.
inline bool IgnoreEchoRequests(bool ignore) {
  std::ofstream knob("/proc/sys/net/ipv4/icmp_echo_ignore_all");
  knob << (ignore ? "1\n" : "0\n");
  knob.close();
  return static_cast<bool>(knob);
}

}  // namespace zyl::test
