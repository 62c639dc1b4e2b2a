// A child process whose every output line is kept with the time the test
// read it, by a reader thread of its own: the tests look back at when a
// line came (Last, When, WhenPrefix, Lines), write a command and await its
// answer "<command> = <answer>" (Ask), and end the child (End).
//
// Threads: one test thread uses a TimedChild; its lines are guarded by its
// lock, written by its reader thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace zyl::test {

struct TimedChild {
  using TimePoint = std::chrono::steady_clock::time_point;

  ChildProcess child;
  std::thread reader;
  std::mutex lock;
  std::vector<std::pair<TimePoint, std::string>> lines;

  // The last line beginning with `prefix` ("" when none came).
  std::string Last(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->second.rfind(prefix, 0) == 0) return it->second;
    return "";
  }
  // When a line equal to `line` first came at or after `since`.
  std::optional<TimePoint> When(const std::string& line, TimePoint since = TimePoint::min()) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& [at, text] : lines)
      if (at >= since && text == line) return at;
    return std::nullopt;
  }
  // When a line beginning with `prefix` first came at or after `since`.
  std::optional<TimePoint> WhenPrefix(const std::string& prefix, TimePoint since) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& [at, text] : lines)
      if (at >= since && text.rfind(prefix, 0) == 0) return at;
    return std::nullopt;
  }
  // The lines beginning with `prefix` said at or after `since`.
  std::vector<std::pair<TimePoint, std::string>> Lines(const std::string& prefix, TimePoint since) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::pair<TimePoint, std::string>> found;
    for (const auto& entry : lines)
      if (entry.first >= since && entry.second.rfind(prefix, 0) == 0) found.push_back(entry);
    return found;
  }
  std::string All() {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (const auto& entry : lines) all += " [" + entry.second + "]";
    return all;
  }

  // Takes `started` and reads its lines on a thread of its own.
  void Follow(ChildProcess started) {
    child = std::move(started);
    reader = std::thread([this] {
      while (auto line = child.ReadLine(std::chrono::seconds(300))) {
        std::lock_guard<std::mutex> hold(lock);
        lines.emplace_back(std::chrono::steady_clock::now(), *line);
      }
    });
  }
  // Closes the child's input, waits for its end and its reader; its exit
  // code (-1 when it did not end within `wait`; it is killed then).
  int End(std::chrono::milliseconds wait) {
    child.CloseInput();
    const auto code = child.Wait(wait);
    if (!code) {
      child.Kill();
      child.Wait(wait);
    }
    if (reader.joinable()) reader.join();
    child = ChildProcess();
    return code.value_or(-1);
  }
  // Writes `command` and gives the answer of the line "<command> = ..."
  // that comes after it (empty when none came within `wait`).
  std::string Ask(const std::string& command, std::chrono::milliseconds wait) {
    const auto sent = std::chrono::steady_clock::now();
    if (!child.WriteLine(command)) return "not sent";
    std::string answer;
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          for (const auto& [at, text] : lines)
            if (at >= sent && text.rfind(command + " = ", 0) == 0) answer = text.substr(command.size() + 3);
          return !answer.empty();
        },
        wait);
    return answer;
  }
};

}  // namespace zyl::test
