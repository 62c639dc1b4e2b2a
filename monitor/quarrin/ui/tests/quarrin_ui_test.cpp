// The Qt part offscreen: the remote-services library loads it by name and
// it fills a widget, named by its native id, with the details rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <cstdlib>

#include "monitor/quarrin/project_menu.h"
#include "monitor/quarrin/project_ui.h"
#include "platform/base/errors.h"

namespace {

using namespace quarrin;

class QuarrinUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "quarrin_ui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  static QApplication* app_;
};

QApplication* QuarrinUiTest::app_ = nullptr;

TEST_F(QuarrinUiTest, DetailsRowsFillTheWidgetNamedById) {
  QWidget pane;
  pane.resize(400, 200);
  ProjectDetails details;
  details.dsn = u"Plant1";
  details.full_path = u"/projects/plant1/plant1.qpj";
  details.unc_path = u"\\\\srv\\plant1\\plant1.qpj";
  details.server = u"SRV";
  details.host = u"srv";  // the same computer: no HOST row
  details.redundancy_partner = u"SRV2";
  ASSERT_EQ(ShowDetailsRows(static_cast<uint64_t>(pane.winId()), DetailsRows(details)), S_OK);

  struct Row {
    UINT id;
    int y;
    const char* label;
    const char* value;
  };
  const Row rows[] = {
      {kLabelDsn, 20, "DSN:", "Plant1"},
      {kLabelFullPath, 38, "Path:", "/projects/plant1/plant1.qpj"},
      {kLabelUncPath, 56, "UNC path:", "\\\\srv\\plant1\\plant1.qpj"},
      {kLabelType, 74, "Type:", "Multi User"},
      {kLabelServer, 92, "Server:", "SRV"},
      {kLabelRedundancyPartner, 110, "Redundancy partner:", "SRV2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    auto* label = pane.findChild<QLabel*>(QStringLiteral("-%1").arg(row.id));
    auto* edit = pane.findChild<QLineEdit*>(QString::number(row.id));
    ASSERT_NE(label, nullptr);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(label->text(), QString::fromLatin1(row.label));
    EXPECT_EQ(label->geometry(), QRect(20, row.y, 100, 16));
    EXPECT_TRUE(label->alignment() & Qt::AlignRight);
    EXPECT_EQ(edit->text(), QString::fromLatin1(row.value));
    EXPECT_EQ(edit->geometry(), QRect(130, row.y, 5000, 16));
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_FALSE(edit->isHidden());
  }
  EXPECT_EQ(pane.findChild<QLineEdit*>(QString::number(kLabelHost)), nullptr);
  EXPECT_EQ(pane.findChildren<QLineEdit*>().size(), 6);
}

TEST_F(QuarrinUiTest, UnknownWindowIdIsRefused) {
  QWidget pane;
  const uint64_t id = static_cast<uint64_t>(pane.winId());
  ProjectDetails details;
  details.dsn = u"P";
  EXPECT_EQ(ShowDetailsRows(id + 1000, DetailsRows(details)), E_INVALIDARG);
  EXPECT_TRUE(pane.findChildren<QWidget*>().isEmpty());
}

}  // namespace
