// Helpers of the security tests: a trace sink that records lines, hex text,
// and the computer name and certificates of a test instance.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/security/security_trace.h"
#include "platform/base/types.h"

namespace zyl::tcp::test {

using Bytes = std::vector<BYTE>;

// Installed for its lifetime; records every line with its type.
class TraceRecorder : public SecurityTraceSink {
 public:
  TraceRecorder() { previous_ = SetSecurityTraceSink(this); }
  ~TraceRecorder() { SetSecurityTraceSink(previous_); }
  bool IsTraceEnabled(DWORD, DWORD) override { return true; }
  void TraceText(DWORD type, DWORD, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({type, text});
  }
  // True when a line of this type contains `fragment`.
  bool Has(const std::string& fragment, DWORD type = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if ((type == 0 || l.type == type) && l.text.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l.text + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  struct Line {
    DWORD type;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  SecurityTraceSink* previous_ = nullptr;
};

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string ToHex(const BYTE* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Makes the instance's fully qualified computer name `host`.`domain`.
void SetComputerDnsName(const std::u16string& host, const std::u16string& domain);

}  // namespace zyl::tcp::test
