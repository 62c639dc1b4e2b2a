// libFuzzer target: an older agent's telegram (8-bit text from the network)
// translated into commands for the agent and answers in the older format.
// The agent is a stand-in that checks every text it is handed is XML.
#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/quarrin/compatibility.h"
#include "monitor/quarrin/xml_element.h"

namespace {

class CheckingAgent final : public quarrin::V60Agent {
 public:
  HRESULT talk(const std::u16string& command) override { return Check(command); }
  HRESULT sendV60(const std::u16string& telegram, const std::u16string&) override {
    return Check(telegram);
  }
  void pause(DWORD ms) override {
    if (ms >= 5000) __builtin_trap();
  }

 private:
  static HRESULT Check(const std::u16string& text) {
    // Whatever the telegram held, what goes on is well-formed XML.
    quarrin::CXmlElement root;
    if (!root.parse(text.c_str())) __builtin_trap();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string telegram(reinterpret_cast<const char*>(data), size);
  CheckingAgent agent;
  quarrin::InterpretV60Telegram(telegram.c_str(), &agent);
  return 0;
}
