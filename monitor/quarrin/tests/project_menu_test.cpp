// The project objects' menu decisions and detail rows: which items each
// server and state enables, and which rows a project type shows.
#include "monitor/quarrin/project_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/errors.h"

namespace {

using quarrin::test::Wide;
using namespace quarrin;

ProjectDetails Project(const char* server, const char* state, const char* type = "") {
  ProjectDetails details;
  details.dsn = u"Plant1";
  details.server = Wide(server);
  details.state = Wide(state);
  details.type = Wide(type);
  return details;
}

struct MenuCase {
  const char* server;
  const char* state;
  const char* type;
  HRESULT result;
  std::vector<UINT> enabled;  // besides the details item
};

TEST(ProjectMenuTest, EnabledItemsFollowServerStateAndType) {
  const MenuCase cases[] = {
      {"THISPC", "Run Time", "", S_OK, {kMenuDeactivate}},
      {"thispc", "rt", "Multi User", S_OK, {kMenuDeactivate}},
      {"ThisPc", "RunTime", "", S_OK, {kMenuDeactivate}},
      {"THISPC", "Configuration", "", S_OK, {kMenuActivate}},
      {"THISPC", "cs", "", S_OK, {kMenuActivate}},
      {"THISPC", "Stopped", "", S_OK, {kMenuOpen}},
      {"THISPC", "", "", S_OK, {kMenuOpen}},
      {"OTHERPC", "RT", "", S_OK, {kMenuRemoteDeactivate, kMenuRemoteCommand}},
      {"OTHERPC", "CS", "", S_OK, {kMenuRemoteActivate, kMenuRemoteCommand}},
      {"OTHERPC", "Stopped", "", S_OK, {kMenuOpen}},
      // "RT " is no run-time text: only exact names count.
      {"OTHERPC", "RT ", "", S_OK, {kMenuOpen}},
      {"THISPC", "RT", "Stand alone", S_FALSE, {}},
      {"OTHERPC", "CS", "multi client", S_FALSE, {}},
      {"", "RT", "", E_INVALIDARG, {}},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.state + " / " + c.type);
    std::vector<UINT> enabled{kMenuOpen, kMenuActivate};  // replaced, not appended to
    EXPECT_EQ(EnableMenuItems(Project(c.server, c.state, c.type), u"ThisPC",
                              u"\\\\X\\OstlinProject\\P", &enabled),
              c.result);
    std::vector<UINT> expected = c.enabled;
    expected.push_back(kMenuDetails);
    std::sort(enabled.begin(), enabled.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(enabled, expected);
  }
}

TEST(ProjectMenuTest, ProjectPathIsLocalPathOnlyOnTheServer) {
  ProjectDetails details = Project("ThisPC", "");
  details.full_path = u"/projects/p/p.qpj";
  details.unc_path = u"\\\\ThisPC\\p\\p.qpj";
  EXPECT_EQ(ProjectPath(details, u"THISPC"), details.full_path);
  EXPECT_EQ(ProjectPath(details, u"OtherPC"), details.unc_path);
}

TEST(ProjectMenuTest, ParsesTheObjectData) {
  ProjectDetails details;
  ASSERT_EQ(ParseProjectDetails(u"<Data><DSN>P1</DSN><SERVER>S</SERVER><HOST>H</HOST>"
                                u"<FullPath>/p</FullPath><UncPath>\\\\S\\p</UncPath>"
                                u"<STATE>RT</STATE><TYPE>Stand alone</TYPE>"
                                u"<REDUPARTNER>R</REDUPARTNER></Data>",
                                &details),
            S_OK);
  EXPECT_EQ(details.dsn, u"P1");
  EXPECT_EQ(details.server, u"S");
  EXPECT_EQ(details.host, u"H");
  EXPECT_EQ(details.full_path, u"/p");
  EXPECT_EQ(details.unc_path, u"\\\\S\\p");
  EXPECT_EQ(details.state, u"RT");
  EXPECT_EQ(details.type, u"Stand alone");
  EXPECT_EQ(details.redundancy_partner, u"R");
  EXPECT_EQ(ParseProjectDetails(u"no xml", &details), E_FAIL);
}

struct RowsCase {
  const char* type;
  const char* host;
  UINT type_text;
  std::vector<UINT> labels;
};

TEST(ProjectMenuTest, DetailRowsFollowTypeAndHost) {
  const std::vector<UINT> base{kLabelDsn, kLabelFullPath, kLabelUncPath, kLabelType};
  auto with = [&](std::vector<UINT> more) {
    std::vector<UINT> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const RowsCase cases[] = {
      {"", "Srv", kTextMultiUser, with({kLabelServer, kLabelRedundancyPartner})},
      {"Multi User", "OtherHost", kTextMultiUser,
       with({kLabelServer, kLabelHost, kLabelRedundancyPartner})},
      {"stand alone", "srv", kTextStandAlone, with({kLabelServer, kLabelRedundancyPartner})},
      {"Multi Client", "OtherHost", kTextMultiClient, base},
      {"Unknown", "", 0, with({kLabelServer, kLabelHost, kLabelRedundancyPartner})},
  };
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(c.type);
    ProjectDetails details = Project("Srv", "RT", c.type);
    details.host = Wide(c.host);
    details.redundancy_partner = u"Partner";
    const std::vector<DetailsRow> rows = DetailsRows(details);
    std::vector<UINT> labels;
    for (size_t i = 0; i < rows.size(); ++i) {
      labels.push_back(rows[i].label_id);
      EXPECT_EQ(rows[i].x, 20);
      EXPECT_EQ(rows[i].y, 20 + 18 * static_cast<int>(i));
    }
    EXPECT_EQ(labels, c.labels);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0].value, u"Plant1");
    EXPECT_EQ(rows[3].value_text_id, c.type_text);
    EXPECT_TRUE(rows[3].value.empty());
    if (rows.size() > 4) {
      EXPECT_EQ(rows[4].value, u"Srv");
      EXPECT_EQ(rows.back().value, u"Partner");
    }
  }
}

}  // namespace
