// The status document of the viewer: names from clients and hosts are
// escaped, so that none can change the document's structure; the state
// names of both kinds, unknown values included.
#include <gtest/gtest.h>

#include "platform/base/utf.h"
#include "redundancy/state/status_document.h"

namespace zyl::redundancy {
namespace {

// Converts the document to UTF-8 so that it can be compared with plain string literals.
std::string Doc(const std::vector<StatusRequestRow>& r, const std::vector<StatusConnectionRow>& c) {
  return zyl::platform::Utf16ToUtf8Lossy(BuildStatusDocument(r, c));
}

TEST(StatusDocument, NamesAreEscapedAndMissingOnesShownAsPlaceholders) {
  // Expected output of this row: the request and thread identifiers in hexadecimal (0x1A, TID 2B),
  // the process identifier in decimal (42), and the empty second host as "-". State 2 is named
  // RSE_MASTER, while 9 is no reported state and gives "unk State".
  StatusRequestRow request{0x1A, 0x2B, 42, u"A<&>\"'", u"HOST<1>", u"", 2, 9};
  StatusConnectionRow connection{0x3C, u"H&\"", 8, 2};
  // The second row has an empty application name, which must show as "(any)".
  const std::string doc = Doc({request, {1, 2, 0, u"", u"PC1", u"PC2", 0, 5}}, {connection});
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\"?>\n<Data type=\"2\">\n<ClientRequests>\n"
            "<ClientRequest>0x1A (TID:2B)(PID:42): \"A&lt;&amp;&gt;&quot;&apos;\" (HOST&lt;1&gt;|-)"
            "->(RSE_MASTER (2)|unk State)</ClientRequest>\n"
            "<ClientRequest>0x1 (TID:2)(PID:0): \"(any)\" (PC1|PC2)->(RSE_UNINITIALIZED (0)|RSE_DISCONNECTED (5))"
            "</ClientRequest>\n"
            "</ClientRequests>\n<ServerConnections>\n"
            "<ServerConnection>0x3C : \"H&amp;&quot;\" : MASTER POSTPONED (8) : N = 2</ServerConnection>\n"
            "</ServerConnections>\n</Data>\n");
}

// One number means different things in the two sets: 4 is RSE_FAULT as a reported state but
// FAULT_ERROR as a connection state, and 9 is known only as a connection state. The values -1 and
// 10 lie just outside both ranges.
TEST(StatusDocument, StateNamesTable) {
  const struct {
    int32_t state;
    const char* reported;
    const char* connection;
  } cases[] = {{-1, "unk State", "UNINITIALIZED"},  {0, "RSE_UNINITIALIZED (0)", "DISCONNECTED"},
               {4, "RSE_FAULT (4)", "FAULT_ERROR"},   {7, "RSE_STANDBY_FAULT_POSTPONED (7)", "SWITCH_DOWN"},
               {9, "unk State", "STANDBY POSTPONED"}, {10, "unk State", "?"}};
  for (const auto& c : cases) {
    // The state is added to the message because a failure inside the loop would not show which row
    // it came from.
    EXPECT_STREQ(ReportedStateName(c.state), c.reported) << c.state;
    EXPECT_STREQ(ConnectionStateName(c.state), c.connection) << c.state;
  }
}

}  // namespace
}  // namespace zyl::redundancy
