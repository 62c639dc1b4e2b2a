// The viewer's window (offscreen): telegrams of a process show up in the
// trace table, the page view and the process list; its command line sends
// commands and reports their result.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "diagnosis/connection_object.h"
#include "diagnosis/global_diagnosis.h"
#include "platform/base/errors.h"
#include "platform/kernel/thread_id.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "viewers/osprel/viewer_window.h"

// The font library keeps a cache for the life of the process; in sanitizer
// builds the leak checker is told so.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zyl::osprel {
namespace {

// QApplication keeps references to argc and argv, so these must live as long as it does; hence the
// statics. The platform variable has to be set before the constructor, which reads it. The one
// instance serves every test and is not deleted.
QApplication* App() {
  static int argc = 1;
  static char name[] = "viewer_window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return app;
}

class ViewerWindowTest : public zyl::test::InstanceTest {
 protected:
  // The viewer starts before the connection is made, so the connection finds the memory in place.
  // Commands wait up to 2000 ms for an acknowledgement.
  void SetUp() override {
    InstanceTest::SetUp();
    App();
    std::string note;
    ASSERT_EQ(viewer_.Start(&note), S_OK) << note;
    window_ = std::make_unique<CViewerWindow>(&viewer_, ExecutorTimes{2000, 10}, 50);
    window_->show();
    connection_ = std::make_unique<diag::CConnectionObject>(GetCurrentProcessId(), u"/bin/GuiApp");
  }
  // The window goes before viewer_.Stop() because its waker thread waits on the viewer's write
  // event, which Stop releases.
  void TearDown() override {
    connection_.reset();
    window_.reset();
    viewer_.Stop();
    InstanceTest::TearDown();
  }
  CDiagnosisViewer viewer_;
  std::unique_ptr<CViewerWindow> window_;
  std::unique_ptr<diag::CConnectionObject> connection_;
};

int g_asked = 0;
diag::CGlobalDiagnosis* g_module = nullptr;
// A plain function pointer carries no context, so the answer reaches its module through g_module,
// which must be set before an info request arrives.
int Answer(const WCHAR*) {
  ++g_asked;
  g_module->WriteW(u"<html>gui page</html>");
  return 0;
}

TEST_F(ViewerWindowTest, ShowsTelegramsAndSendsCommands) {
  g_module = connection_->Factory(u"GuiMod", nullptr, &Answer);
  g_module->TraceTextW(4, 1, u"hello window");
  // No event loop is running here, so neither the timer nor the waker's queued call can read; this
  // direct call does all the reading.
  window_->ReadNow();
  // The two rows are the module's registration and the trace. The process telegram goes to the
  // process list and adds no row.
  ASSERT_EQ(window_->TraceRows(), 2);
  EXPECT_EQ(window_->TraceCell(0, 2), QString("GuiMod"));
  EXPECT_EQ(window_->TraceCell(0, 5), QString("registered: GuiMod"));
  EXPECT_EQ(window_->TraceCell(1, 1), QString::number(GetCurrentProcessId()));
  EXPECT_EQ(window_->TraceCell(1, 3), QString("0x00000004"));
  EXPECT_EQ(window_->TraceCell(1, 5), QString("hello window"));
  ASSERT_EQ(window_->Processes().size(), 1);
  EXPECT_TRUE(window_->Processes()[0].contains("GuiApp"));

  const QString pid = QString::number(GetCurrentProcessId());
  EXPECT_EQ(window_->RunCommand("level " + pid + " GuiMod 0x10"), "ACK " + pid + " 1324");
  // An ACK says the command was taken, not that it has been carried out, so the new level is
  // polled for.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return g_module->GetLevel() == 0x10u; }, zyl::test::kDefaultWait));
  EXPECT_EQ(window_->RunCommand("info " + pid + " GuiMod"), "ACK " + pid + " 1326");
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        QApplication::processEvents();
        window_->ReadNow();
        return window_->PageText() == "<html>gui page</html>";
      },
      zyl::test::kDefaultWait));
  // The page was read in repeated passes, but the module must have been asked just once.
  EXPECT_EQ(g_asked, 1);
  EXPECT_TRUE(window_->RunCommand("level x").startsWith("ERROR"));
  g_module = nullptr;
}

}  // namespace
}  // namespace zyl::osprel
