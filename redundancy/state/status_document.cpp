/*
 * Appends the whole document to one string, requests first and then connections, in the order of
 * the given vectors. Numbers and fixed names are formatted in a small buffer and widened, while
 * host and application names bypass that buffer and are escaped on their way in. Request rows hold
 * client values and connection rows internal ones, so the two name functions are not
 * interchangeable: 5 is disconnected in the first and disabled in the second.
 */
#include "redundancy/state/status_document.h"

#include <cstdio>

#include "platform/base/utf.h"
#include "redundancy/control/tandrel_diagnosis.h"

namespace zyl::redundancy {
namespace {

std::u16string Ascii(const char* text) { return zyl::platform::Utf8ToUtf16Lossy(text); }

}  // namespace

const char* ReportedStateName(int32_t state) {
  static const char* const kNames[] = {"RSE_UNINITIALIZED (0)", "RSE_STANDALONE (1)", "RSE_MASTER (2)",
                                       "RSE_STANDBY (3)",       "RSE_FAULT (4)",      "RSE_DISCONNECTED (5)",
                                       "RSE_MASTER_FAULT_POSTPONED (6)", "RSE_STANDBY_FAULT_POSTPONED (7)"};
  return state >= 0 && state < 8 ? kNames[state] : "unk State";
}

const char* ConnectionStateName(int32_t state) {
  // The table starts with the name for -1, hence the index shift by one: -1 reads entry 0 and 9
  // reads entry 10.
  static const char* const kNames[] = {"UNINITIALIZED", "DISCONNECTED", "STANDALONE", "MASTER",
                                       "STANDBY",       "FAULT_ERROR",  "DISABLED",   "SWITCH_UP",
                                       "SWITCH_DOWN",   "MASTER POSTPONED", "STANDBY POSTPONED"};
  return state >= -1 && state <= 9 ? kNames[state + 1] : "?";
}

std::u16string BuildStatusDocument(const std::vector<StatusRequestRow>& requests,
                                   const std::vector<StatusConnectionRow>& connections) {
  std::u16string doc = u"<?xml version=\"1.0\"?>\n<Data type=\"2\">\n<ClientRequests>\n";
  // Large enough because names of free length stay out of it; it takes just fixed text and 32-bit
  // numbers.
  char line[128];
  for (const StatusRequestRow& r : requests) {
    std::snprintf(line, sizeof line, "<ClientRequest>0x%0X (TID:%X)(PID:%d): \"", static_cast<unsigned>(r.id),
                  static_cast<unsigned>(r.thread_id), static_cast<int>(r.process_id));
    doc += Ascii(line);
    doc += r.application.empty() ? u"(any)" : EscapeXml(r.application);
    doc += u"\" (";
    doc += r.pc1.empty() ? u"-" : EscapeXml(r.pc1);
    doc += u"|";
    doc += r.pc2.empty() ? u"-" : EscapeXml(r.pc2);
    doc += u")->(" + Ascii(ReportedStateName(r.state1)) + u"|" + Ascii(ReportedStateName(r.state2)) +
           u")</ClientRequest>\n";
  }
  doc += u"</ClientRequests>\n<ServerConnections>\n";
  for (const StatusConnectionRow& c : connections) {
    std::snprintf(line, sizeof line, "<ServerConnection>0x%0X : \"", static_cast<unsigned>(c.id));
    doc += Ascii(line) + EscapeXml(c.host);
    // The number follows the name so that an unknown state can still be told: 42 appears as "?
    // (42)".
    std::snprintf(line, sizeof line, "\" : %s (%d) : N = %d</ServerConnection>\n", ConnectionStateName(c.state),
                  static_cast<int>(c.state), static_cast<int>(c.requests));
    doc += Ascii(line);
  }
  doc += u"</ServerConnections>\n</Data>\n";
  return doc;
}

}  // namespace zyl::redundancy
