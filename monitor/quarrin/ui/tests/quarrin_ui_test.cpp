// The Qt part offscreen: the remote-services library loads it by name and
// it fills a widget, named by its native id, with the details rows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <map>

#include "monitor/quarrin/project_menu.h"
#include "monitor/quarrin/project_ui.h"
#include "monitor/quarrin/ui/tests/qt_test_support.h"
#include "platform/base/errors.h"

namespace {

using namespace quarrin;
using quarrin::test::Choose;
using quarrin::test::QuarrinUiTest;
using quarrin::test::WhenShown;

// The DSN is fixed because the menu decisions depend on the server, compared with the local
// computer name, and on the state; the tests vary just these two.
ProjectDetails Project(const char16_t* server, const char16_t* state) {
  ProjectDetails details;
  details.dsn = u"Plant1";
  details.server = server;
  details.state = state;
  return details;
}

// Builds the rows from project details and checks the widgets that come out of them: names, texts,
// positions and the read-only state.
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
  // Rows are 18 pixels apart, from 20 to 110, and the omitted HOST row leaves no gap. The details
  // set no type, so "Multi User" is what a project without one shows.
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
    // Label and value share the label id as their name; the minus sign keeps the two apart.
    auto* label = pane.findChild<QLabel*>(QStringLiteral("-%1").arg(row.id));
    auto* edit = pane.findChild<QLineEdit*>(QString::number(row.id));
    ASSERT_NE(label, nullptr);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(label->text(), QString::fromLatin1(row.label));
    EXPECT_EQ(label->geometry(), QRect(20, row.y, 100, 16));
    EXPECT_TRUE(label->alignment() & Qt::AlignRight);
    EXPECT_EQ(edit->text(), QString::fromLatin1(row.value));
    // The value begins 110 to the right of its label, at 20 + 110 = 130, and is far wider than the
    // pane, which simply clips it.
    EXPECT_EQ(edit->geometry(), QRect(130, row.y, 5000, 16));
    EXPECT_TRUE(edit->isReadOnly());
    // The pane is never shown, so isVisible would be false for every child. isHidden turns false
    // once the field itself has been shown.
    EXPECT_FALSE(edit->isHidden());
  }
  EXPECT_EQ(pane.findChild<QLineEdit*>(QString::number(kLabelHost)), nullptr);
  // The loop finds only expected rows; the count also rules out additional ones.
  EXPECT_EQ(pane.findChildren<QLineEdit*>().size(), 6);
}

TEST_F(QuarrinUiTest, UnknownWindowIdIsRefused) {
  QWidget pane;
  const uint64_t id = static_cast<uint64_t>(pane.winId());
  ProjectDetails details;
  details.dsn = u"P";
  // The offset gives an id that belongs to no widget. The pane must stay without children, so the
  // refusal has to come before anything is created.
  EXPECT_EQ(ShowDetailsRows(id + 1000, DetailsRows(details)), E_INVALIDARG);
  EXPECT_TRUE(pane.findChildren<QWidget*>().isEmpty());
}

// RunContextMenu opens two modal windows in one call, first the menu and then the details dialog,
// and each needs its own helper to close it. The project is local and in state "rt", which leaves
// Deactivate and Details as the enabled items.
TEST_F(QuarrinUiTest, MenuEnablesTheDecidedItemsAndDetailsOpensTheDialog) {
  QWidget owner;
  std::map<unsigned, bool> states;
  bool menu_seen = false;
  bool dialog_seen = false;
  WhenShown<QMenu>(
      [&](QMenu* menu) {
        // Separators carry no command and would otherwise enter the map as an entry of their own.
        for (QAction* action : menu->actions())
          if (!action->isSeparator()) states[action->data().toUInt()] = action->isEnabled();
        // The details dialog opens once the menu has returned.
        WhenShown<QDialog>([](QDialog* dialog) { dialog->accept(); }, &dialog_seen);
        // Comes last, since choosing an item closes the menu. Until then the second helper sees a
        // popup that is no QDialog and just keeps polling.
        for (QAction* action : menu->actions())
          if (action->data().toUInt() == kMenuDetails) Choose(menu, action);
      },
      &menu_seen);
  HRESULT command = E_FAIL;
  EXPECT_EQ(RunContextMenu(static_cast<uint64_t>(owner.winId()), Project(u"ThisPC", u"rt"), S_OK,
                           u"THISPC", u"\\\\H\\OstlinProject\\P", &command),
            S_OK);
  EXPECT_TRUE(menu_seen);
  EXPECT_TRUE(dialog_seen);
  EXPECT_EQ(command, S_OK);
  const std::map<unsigned, bool> expected{{kMenuOpen, false},      {kMenuRemoteCommand, false},
                                          {kMenuActivate, false},  {kMenuRemoteActivate, false},
                                          {kMenuDeactivate, true}, {kMenuRemoteDeactivate, false},
                                          {kMenuDetails, true}};
  // Comparing whole maps also catches an item that is missing or was added, not only a wrong
  // state.
  EXPECT_EQ(states, expected);
}

// The first case is a project on another computer, where the remote items are enabled but choosing
// one only gives an error in `command`. In the second the project data could not be read, so
// Details alone remains.
TEST_F(QuarrinUiTest, RemoteItemsDoNothingAndUnreadableProjectsGetOnlyDetails) {
  struct Case {
    HRESULT read;
    // 0 stands for no choice: the menu is closed without picking an item, and the command result
    // must then be S_OK.
    unsigned choose;
    HRESULT command;
    std::vector<unsigned> enabled;
  };
  const Case cases[] = {
      {S_OK,
       kMenuRemoteActivate,
       static_cast<HRESULT>(0x80000032),
       {kMenuRemoteCommand, kMenuRemoteActivate, kMenuDetails}},
      {E_FAIL, 0, S_OK, {kMenuDetails}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choose);
    std::vector<unsigned> enabled;
    bool seen = false;
    WhenShown<QMenu>(
        [&](QMenu* menu) {
          QAction* pick = nullptr;
          for (QAction* action : menu->actions()) {
            // Has to come before the comparison with `choose`: a separator has no data, which
            // reads as 0, and would be picked in the case that chooses nothing.
            if (action->isSeparator()) continue;
            if (action->isEnabled()) enabled.push_back(action->data().toUInt());
            if (action->data().toUInt() == c.choose) pick = action;
          }
          if (pick != nullptr)
            Choose(menu, pick);
          else
            menu->close();
        },
        &seen);
    HRESULT command = E_FAIL;
    EXPECT_EQ(
        RunContextMenu(0, Project(u"OtherPC", u"Configuration"), c.read, u"ThisPC", u"P", &command),
        S_OK);
    EXPECT_TRUE(seen);
    EXPECT_EQ(command, c.command);
    // The vectors are compared in menu order, so the order of the items is checked too.
    EXPECT_EQ(enabled, c.enabled);
  }
}

}  // namespace
