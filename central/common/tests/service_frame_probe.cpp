// A program on the central service frame for the frame's tests, with the
// client process's kind of constants (crash reports named after the program,
// no process id). Every step of the frame it sees is written to stdout as
// one line. Environment: FRAME_PROBE_REFUSE=1 refuses to serve in
// before_loop; FRAME_PROBE_HOLD=1 holds the registration of the class
// objects ("registering") and the end of the loop ("stopping") until a line
// arrives on stdin, so that a test sees the states in between.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "central/common/service_frame.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// With FRAME_PROBE_HOLD=1: says `step`, then waits for a line on stdin.
void Hold(const std::string& step) {
  const char* hold = std::getenv("FRAME_PROBE_HOLD");
  if (hold == nullptr || std::string(hold) != "1") return;
  Say(step);
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
  ServiceFrameConfig config;
  config.service_name = u"FrameProbe";
  config.app_id = GUID{0x6E0D51B2, 0x3C11, 0x4F0A, {0x9E, 0x21, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66}};
  config.instance_mutex_service = u"Global\\ZYL_FRAME_PROBE_MUTEX";
  config.instance_mutex_local = u"Local\\ZYL_FRAME_PROBE_MUTEX";
  config.dump_folder = "Diagnosis";
  config.dump_pid_in_name = false;
  config.register_com = [](const std::u16string& program) {
    Say("register " + zyl::platform::Utf16ToUtf8Lossy(program));
    return S_OK;
  };
  config.unregister_com = [] {
    Say("unregister");
    return S_OK;
  };
  config.register_class_objects = [] {
    Hold("registering");
    Say("registered");
    return S_OK;
  };
  config.revoke_class_objects = [] { Say("revoked"); };
  config.before_loop = [] {
    const char* refuse = std::getenv("FRAME_PROBE_REFUSE");
    bool serve = refuse == nullptr || std::string(refuse) != "1";
    Say(serve ? "serving" : "refused");
    return serve;
  };
  config.after_loop = [] {
    Say("loop ended");
    Hold("stopping");
  };
  config.log_event = [](WORD type, const std::u16string& text) {
    Say("event " + std::to_string(type) + " " + zyl::platform::Utf16ToUtf8Lossy(text));
  };
  CServiceModule frame(std::move(config));
  return frame.Main(argc, argv);
}
