// The agent's host program for test hosts: one agent core with the real
// sockets, resolver block and local description on the test host's own
// machine instance, driven by its timer, answering commands on stdin in
// lines (ChildSay). Tests and benchmarks register it as a child program.
//
// args: computer name, address, pass phrase, tick period (ms), then
// options: "monitor" follows the host's monitor program; "ring" also runs
// the life-beat ring through the ping library (and confirms reported
// disconnections by its pings); "pingcount=N" sets PingCount; "quiet"
// says no event lines; "replydelay=N" bounds the random delay of replies
// to joins (ms, default 500); "expect=N" says "complete" once N computers
// are known; "wait" says "ready" and starts discovery at the line "go". Commands: "names", "stats", "ring", "verified",
// "pending", "fired <event> <name>", "state <name>", "quit".
#pragma once

#include <string>
#include <vector>

namespace zyl::agent::test {

int RunCycleHost(const std::vector<std::string>& args);

}  // namespace zyl::agent::test
