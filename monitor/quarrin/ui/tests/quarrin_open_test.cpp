// Opening a project offscreen, with the project manager and the project
// explorer as programs of their own: only paths of the project list are
// opened; a path that cannot be found is shown and not opened; without a
// running explorer it is started with the path as its one argument, with
// one it gets "<LoadProject>" through the project manager; inside the
// explorer the hosting dialog's own OK button is clicked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/project_menu.h"
#include "monitor/quarrin/project_open.h"
#include "monitor/quarrin/project_ui.h"
#include "monitor/quarrin/tests/project_manager_double.h"
#include "monitor/quarrin/ui/tests/qt_test_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/command_line.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace {

using namespace quarrin;
using quarrin::test::ProjectManagerDouble;
using quarrin::test::WhenShown;

// The tests keep their paths in UTF-8, as the file system and the logs have them, and convert only
// at the call, since the project code takes UTF-16.
std::u16string Wide(const std::string& text) {
  std::u16string wide;
  zyl::platform::Utf8ToUtf16(text, &wide);
  return wide;
}

// Each test gets its own instance folder, COM apartment, environment and project manager double,
// while the QApplication of the base class is shared by the whole suite. The fake explorer and the
// double both write logs, and the tests judge OpenProject mostly by what those two logs hold.
class ProjectOpenTest : public quarrin::test::QuarrinUiTest {
 protected:
  // The order matters: the explorer log and the double both live under the instance folder, so the
  // instance comes first, and the apartment is entered before the double registers.
  void SetUp() override {
    instance_ = std::make_unique<zyl::test::TempInstance>();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The fake explorer's folder goes in front of the existing PATH, so a lookup by program name
    // finds the fake before any installed one, and other programs can still be found.
    path_env_ = std::make_unique<zyl::test::ScopedEnv>(
        "PATH", (std::string(FAKE_PROJECT_EXPLORER_DIR) + ":" + std::getenv("PATH")).c_str());
    log_env_ = std::make_unique<zyl::test::ScopedEnv>("QUARRIN_FAKE_EXPLORER_LOG",
                                                      ExplorerLogFile().c_str());
    manager_ = std::make_unique<ProjectManagerDouble>(instance_->root());
    ASSERT_TRUE(manager_->registered());
  }
  // Undoes SetUp in reverse: the double goes while the apartment still exists, and the instance
  // folder goes last because the logs lie in it.
  void TearDown() override {
    manager_.reset();
    log_env_.reset();
    path_env_.reset();
    CoUninitialize();
    instance_.reset();
  }

  std::string ExplorerLogFile() const { return instance_->Path("explorer.log"); }
  // Reads the file anew on each call, so it can be polled while the explorer is still writing. A
  // file that does not exist gives an empty list, which the tests take as "no explorer was
  // started".
  std::vector<std::string> ExplorerLog() const {
    std::vector<std::string> lines;
    std::ifstream file(ExplorerLogFile());
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // A project file under the instance, listed as the FullPath of `dsn`.
  std::string ListedProject(const std::u16string& dsn, const std::string& relative,
                            bool create = true) const {
    const std::string path = instance_->Path(relative);
    // With `create` false the registry entry is still written, which gives a listed project whose
    // file is missing.
    if (create) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << "project";
    }
    const std::u16string key = std::u16string(kProjectListKey) + u"\\" + dsn;
    const std::u16string value = Wide(path);
    // The size is in bytes and includes the terminating null: a path of 10 characters is written
    // as 22 bytes.
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"FullPath", REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    return path;
  }
  bool ManagerGot(const std::string& prefix) const {
    const std::vector<std::string> log = manager_->Log();
    // rfind with start position 0 can match only at the front, so this is a "starts with" test;
    // callers may leave out the variable tail of a command.
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }

  std::unique_ptr<zyl::test::TempInstance> instance_;
  std::unique_ptr<zyl::test::ScopedEnv> path_env_, log_env_;
  std::unique_ptr<ProjectManagerDouble> manager_;
};

// The file name has blanks, quotes and an ampersand, so it arrives whole only if it is quoted
// correctly on the explorer's command line.
TEST_F(ProjectOpenTest, WithoutAnExplorerItIsStartedWithThePathAsItsOneArgument) {
  const std::string path = ListedProject(u"PLANT", "projects/Plant \"A\" & B/pro ject.qpj");
  // This makes the double report a state for which OpenProject must send CloseCurrentProject
  // first; the test with a running explorer leaves the state alone and expects no such command.
  manager_->Set("state", "2");
  QWidget owner;
  EXPECT_EQ(OpenProject(static_cast<uint64_t>(owner.winId()), Wide(path), false), S_OK);
  // The explorer is a separate process and may write its log after OpenProject has returned.
  // Waiting for two lines covers the path and the closing "end"; the exact comparison that follows
  // then rules out further arguments.
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return ExplorerLog().size() >= 2; }, zyl::test::kDefaultWait));
  EXPECT_EQ(ExplorerLog(), (std::vector<std::string>{path, "end"}));
  EXPECT_TRUE(
      ManagerGot("Command <CloseCurrentProject><Caller>CProjectContextMenu::DoOpenProject()"
                 "</Caller><ProcessID>" +
                 std::to_string(GetCurrentProcessId()) + "</ProcessID>"))
      << "the open project is closed first";
  EXPECT_FALSE(ManagerGot("Command <LoadProject>"));
}

// The details carry both a local and a UNC path, and only the local one is listed, so the log
// shows which of them the menu item handed on. The server "ThisPC" and the computer name "THISPC"
// differ in case only and still count as the same computer; otherwise Open would not be available.
TEST_F(ProjectOpenTest, TheMenusOpenItemOpensTheProjectsOwnPath) {
  ProjectDetails details;
  details.dsn = u"PLANT";
  details.server = u"ThisPC";
  details.state = u"stopped";
  details.full_path = Wide(ListedProject(u"PLANT", "local/plant.qpj"));
  details.unc_path = u"\\\\THISPC\\projects\\plant.qpj";
  bool seen = false;
  // Must be set up before RunContextMenu, which blocks until the menu closes; the polling timer
  // then fires inside the menu's own event loop.
  WhenShown<QMenu>(
      [](QMenu* menu) {
        // Each action carries its command identifier as data, so items are found without relying
        // on their translated texts.
        for (QAction* action : menu->actions())
          if (action->data().toUInt() == kMenuOpen) quarrin::test::Choose(menu, action);
      },
      &seen);
  // Starts as a failure so that S_OK afterwards proves the call wrote the result of the chosen
  // command. The return value only tells that the menu itself worked.
  HRESULT command = E_FAIL;
  EXPECT_EQ(
      RunContextMenu(0, details, S_OK, u"THISPC", u"THISPC:OstlinProject:Plant:PLANT", &command),
      S_OK);
  EXPECT_TRUE(seen);
  EXPECT_EQ(command, S_OK);
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return ExplorerLog().size() >= 2; }, zyl::test::kDefaultWait));
  EXPECT_EQ(ExplorerLog(), (std::vector<std::string>{instance_->Path("local/plant.qpj"), "end"}));
}

// The project state decides which item can be chosen: "Configuration" offers activation, "rt"
// deactivation. The blank in the DSN checks that it reaches the project manager in one piece.
TEST_F(ProjectOpenTest, TheMenusActivationItemsGoToTheProjectManagerByDsn) {
  struct Case {
    const char16_t* state;
    UINT item;
    const char* call;
  } cases[] = {{u"Configuration", kMenuActivate, "Activate Plant 1"},
               {u"rt", kMenuDeactivate, "Deactivate Plant 1"}};
  for (const Case& c : cases) {
    ProjectDetails details;
    details.dsn = u"Plant 1";
    details.server = u"ThisPC";
    details.state = c.state;
    bool seen = false;
    WhenShown<QMenu>(
        [&](QMenu* menu) {
          for (QAction* action : menu->actions())
            if (action->data().toUInt() == c.item) quarrin::test::Choose(menu, action);
        },
        &seen);
    HRESULT command = E_FAIL;
    EXPECT_EQ(RunContextMenu(0, details, S_OK, u"THISPC", u"P", &command), S_OK);
    EXPECT_TRUE(seen);
    EXPECT_EQ(command, S_OK);
  }
  // The double lives for the whole test, so its log collects both cases, and the comparison also
  // checks their order.
  EXPECT_EQ(manager_->Log(), (std::vector<std::string>{"Activate Plant 1", "Deactivate Plant 1"}));
}

TEST_F(ProjectOpenTest, ARunningExplorerGetsTheProjectThroughTheProjectManager) {
  const std::string path = ListedProject(u"PLANT", "projects/a&b.qpj");
  // A running explorer is recognized by this named event. It is never signaled here, so its mere
  // existence while the handle is open is what counts.
  HANDLE window = CreateEventW(nullptr, TRUE, FALSE, kExplorerWindowEvent);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(OpenProject(0, Wide(path), false), S_OK);
  // Closing the last handle removes the name, so later tests see no running explorer again.
  CloseHandle(window);
  // The path travels inside XML, so the ampersand of "a&b.qpj" must arrive as "&amp;".
  EXPECT_TRUE(ManagerGot("Command <LoadProject><Path>" + instance_->Path("projects/a&amp;b.qpj") +
                         "</Path></LoadProject>"));
  EXPECT_FALSE(ManagerGot("Command <CloseCurrentProject>")) << "no project was open";
  EXPECT_TRUE(ExplorerLog().empty()) << "no explorer is started";
}

// Goes through the refusals in turn: not in the list, empty, listed but missing, and listed but
// unreadable. The first two return an error without a message box; the other two also tell the
// user.
TEST_F(ProjectOpenTest, OnlyPathsOfTheProjectListThatCanBeFoundAreOpened) {
  // A file that exists but is no project of the list, such as a path from
  // another computer's discovery data.
  const std::string stranger = instance_->Path("stranger.qpj");
  std::ofstream(stranger) << "x";
  // The file exists, so the refusal comes from the project list alone. No WhenShown is set up for
  // these two calls, so they have to return without a modal box.
  EXPECT_EQ(OpenProject(0, Wide(stranger), false), E_ACCESSDENIED);
  EXPECT_EQ(OpenProject(0, u"", false), E_ACCESSDENIED);

  // A listed path that is not there: the user is told, in plain text.
  const std::string missing = ListedProject(u"GONE", "gone/<b>plant</b> %2.qpj", false);
  // The missing path contains "<b>" and "%2" on purpose: as rich text the tags would vanish, and a
  // later insertion could replace the "%2". The box must therefore be plain text and show the path
  // unchanged.
  QString caption, text;
  Qt::TextFormat format = Qt::AutoText;
  bool seen = false;
  WhenShown<QMessageBox>(
      [&](QMessageBox* box) {
        caption = box->windowTitle();
        text = box->text();
        format = box->textFormat();
        // Closes the box; without this the modal call in OpenProject would not return until the
        // time limit of WhenShown.
        box->accept();
      },
      &seen);
  QWidget owner;
  EXPECT_EQ(OpenProject(static_cast<uint64_t>(owner.winId()), Wide(missing), false),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(seen);
  EXPECT_EQ(caption, QStringLiteral("Project path error"));
  // Only the beginning is compared, because the system's own wording for error 3 follows the
  // colon.
  EXPECT_TRUE(text.startsWith(QStringLiteral("The project path ") +
                              QString::fromStdString(missing) +
                              QStringLiteral(" cannot be opened (error 3: ")))
      << text.toStdString();
  EXPECT_EQ(format, Qt::PlainText);

  // A listed path whose folder this user may not read (the process drops
  // its root rights for the call).
  const std::string refused = ListedProject(u"CLOSED", "closed/plant.qpj");
  // Mode 0700 leaves the folder to its owner, root, so the project file cannot be reached once the
  // process runs as another user.
  ASSERT_EQ(::chmod(instance_->Path("closed").c_str(), 0700), 0);
  // The flag is still true from the previous box and has to be cleared, or the later check would
  // prove nothing.
  seen = false;
  WhenShown<QMessageBox>(
      [&](QMessageBox* box) {
        caption = box->windowTitle();
        text = box->text();
        box->accept();
      },
      &seen);
  // Only the effective user changes; the real user stays root, which is what allows the switch
  // back. The test therefore has to be started as root and stops here otherwise.
  ASSERT_EQ(::seteuid(65534), 0);
  const HRESULT hr = OpenProject(static_cast<uint64_t>(owner.winId()), Wide(refused), false);
  // Root rights return before the result is checked, so that a failed check cannot leave the rest
  // of the program running as the other user.
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(seen);
  EXPECT_EQ(caption, QStringLiteral("Project path not reachable"));
  EXPECT_EQ(text, QStringLiteral("Access to the project path ") + QString::fromStdString(refused) +
                      QStringLiteral(" is refused."));

  // Covers all four calls above: none of them may have started an explorer or sent the project
  // manager anything.
  EXPECT_TRUE(ExplorerLog().empty());
  EXPECT_TRUE(manager_->Log().empty());
}

// The owner sits two levels below the dialog, in a frame without buttons, so the search has to
// climb from the owner through the frame to the dialog to find OK.
TEST_F(ProjectOpenTest, InsideTheExplorerTheHostingDialogsOwnOkIsClicked) {
  const std::string path = ListedProject(u"PLANT", "projects/plant.qpj");
  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  auto* frame = new QWidget(&dialog);
  auto* owner = new QWidget(frame);
  layout->addWidget(frame);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  // Turns the click into something the test can see: an accepted dialog has the result
  // QDialog::Accepted.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  dialog.show();
  EXPECT_EQ(OpenProject(static_cast<uint64_t>(owner->winId()), Wide(path), true), S_OK);
  // The click is only posted to the event queue, so OpenProject returns before it takes effect;
  // the events must be processed here until the dialog is accepted.
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        QApplication::processEvents();
        return dialog.result() == QDialog::Accepted;
      },
      zyl::test::kDefaultWait));
  EXPECT_TRUE(manager_->Log().empty()) << "nothing goes to the project manager";
  EXPECT_TRUE(ExplorerLog().empty());

  // A window of its own inside the dialog: the dialog's OK is not its own.
  QDialog other;
  auto* other_buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &other);
  bool clicked = false;
  QObject::connect(other_buttons, &QDialogButtonBox::accepted, [&] { clicked = true; });
  // Qt::Window makes this a top-level window although it has a parent. The search ends at that
  // window, so the OK button of `other` is out of reach and the call gives E_FAIL.
  QWidget* window = new QWidget(&other, Qt::Window);
  EXPECT_EQ(OpenProject(static_cast<uint64_t>(window->winId()), Wide(path), true), E_FAIL);
  // Delivers any click that was posted by mistake, so that `clicked` staying false means
  // something.
  QApplication::processEvents();
  EXPECT_FALSE(clicked);
}

// Needs no application or instance, since the choice depends on the error code alone.
// ERROR_BAD_NETPATH is the mixed case: it has the caption of an unreachable path but the general
// error text, and is no warning.
TEST(ProjectOpenRules, PathErrorsChooseTheirMessage) {
  struct Case {
    DWORD error;
    UINT caption, text;
    bool warning;
  } cases[] = {
      {ERROR_ACCESS_DENIED, kCaptionPathUnreachable, kTextPathRefused, true},
      {ERROR_LOGON_FAILURE, kCaptionPathUnreachable, kTextPathRefused, true},
      {ERROR_BAD_NETPATH, kCaptionPathUnreachable, kTextPathError, false},
      {ERROR_PATH_NOT_FOUND, kCaptionPathError, kTextPathError, false},
      {ERROR_FILE_NOT_FOUND, kCaptionPathError, kTextPathError, false},
  };
  for (const Case& c : cases) {
    UINT caption = 0, text = 0;
    // Starts as the opposite of the expected value, so the check passes only if PathErrorMessage
    // really sets it.
    bool warning = !c.warning;
    PathErrorMessage(c.error, &caption, &text, &warning);
    EXPECT_EQ(caption, c.caption) << c.error;
    EXPECT_EQ(text, c.text) << c.error;
    EXPECT_EQ(warning, c.warning) << c.error;
  }
  const std::u16string system = SystemErrorText(ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(system.empty());
  // The system text is inserted in the middle of a message, where a line break would tear the
  // sentence apart.
  EXPECT_EQ(system.find_first_of(u"\r\n"), std::u16string::npos);
}

// A round trip: each path is quoted, put behind a program name and split again. Exactly two
// arguments must come back, the program and the unchanged path.
TEST(ProjectOpenRules, AQuotedPathIsExactlyOneArgument) {
  // The hard cases are backslashes before a quote and at the end. For "/p/ends\" the last
  // backslash must be doubled, or it would escape the closing quote. The empty path must still
  // give an argument of its own, which takes a pair of quotes.
  for (const std::u16string path :
       {u"/p/plant.qpj", u"/p/a b/c.qpj", u"\\\\srv\\share\\x.qpj", u"/p/say \"hi\".qpj",
        u"/p/back\\\"quote", u"/p/ends\\", u"/p/ends\\\\", u"/p/\ttab", u"-x /p", u""}) {
    const std::vector<std::u16string> args =
        zyl::platform::SplitCommandLine(u"OstlinExplorer.exe " + QuotedArgument(path));
    ASSERT_EQ(args.size(), 2u) << zyl::platform::Utf16ToUtf8Lossy(path);
    EXPECT_EQ(args[1], path) << zyl::platform::Utf16ToUtf8Lossy(path);
  }
}

// Only the last path component counts, with either kind of slash, in any letter case and with or
// without ".exe". A folder with the explorer's name or a longer name that ends in it is not
// enough.
TEST(ProjectOpenRules, OnlyTheExplorersOwnProgramCountsAsTheExplorer) {
  EXPECT_TRUE(IsProjectExplorerProgram(u"/opt/zyl/bin/OstlinExplorer"));
  EXPECT_TRUE(IsProjectExplorerProgram(u"C:\\Programs\\ostlinexplorer.EXE"));
  EXPECT_FALSE(IsProjectExplorerProgram(u"/opt/OstlinExplorer.exe.d/quarrin_ui_tests"));
  EXPECT_FALSE(IsProjectExplorerProgram(u"/opt/bin/NotOstlinExplorer"));
  EXPECT_FALSE(IsInsideProjectExplorer());
}

}  // namespace
