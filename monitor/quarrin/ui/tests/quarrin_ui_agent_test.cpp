// The details command end to end: the agent publishes a project entry as a
// project object, and the remote-services library, asked by the shell's
// command, reads the object's data and fills a widget offscreen through its
// Qt part.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/project_menu.h"
#include "monitor/quarrin/ui/tests/qt_test_support.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::discovery::Text;
using zyl::test::Narrow;
using zyl::test::WaitUntil;

// The base class is the agent fixture rather than QuarrinUiTest, so the suite has to start and end
// the QApplication itself.
class QuarrinUiAgentTest : public zyl::test::ScarrowAgentTest {
 protected:
  static void SetUpTestSuite() { quarrin::test::OffscreenApplication::Start(); }
  static void TearDownTestSuite() { quarrin::test::OffscreenApplication::End(); }
  // Writes one value of the PLANT entry. A failed ASSERT leaves only this function, not the test
  // that called it.
  static void Put(const WCHAR* name, const std::u16string& value) {
    const std::u16string key = std::u16string(quarrin::kProjectListKey) + u"\\PLANT";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  // Asks discovery for the published objects of this one type; the test polls it to learn when the
  // agent has found the project.
  static std::u16string Projects() {
    Text list;
    odi_getObjectList(u"QuarrinUiTest", u"<Filter><Type>OstlinProject</Type></Filter>", list.out());
    return list.str();
  }
};

// Follows one project through the whole chain: registry entry, published object, XML command,
// filled widget. The expected texts are the registry values, so a value lost or swapped at any
// stage shows up.
TEST_F(QuarrinUiAgentTest, ShowObjectDetailsFillsTheWidgetFromTheObjectData) {
  const std::string file = root() + "/plant.qpj";
  std::ofstream(file) << "project";
  Put(u"Name", u"Plant");
  Put(u"DSN", u"PLANT");
  Put(u"FullPath", std::u16string(file.begin(), file.end()));
  Put(u"UncPath", u"\\\\SRV\\projects\\plant.qpj");
  Put(u"SERVER", u"SRV");
  // HOST differs from SERVER on purpose, because a host that is the same computer gets no row of
  // its own.
  Put(u"HOST", u"SRV2");
  Put(u"TYPE", u"Multi User");
  // The type and the project entry are in place before the agent is registered, so that its
  // discovery finds both.
  ASSERT_EQ(CODIType::registerType(quarrin::kProjectTypeRegistration), S_OK);
  RegisterAgent();
  // The agent publishes on its own schedule. Without this wait the details command could ask for
  // an object that does not exist yet.
  ASSERT_TRUE(WaitUntil([] { return Projects().find(u"PLANT") != std::u16string::npos; }, 30s))
      << Narrow(Projects());

  HMODULE quarrin = LoadLibraryW(u"Quarrin.dll");
  ASSERT_NE(quarrin, nullptr);
  auto talk = reinterpret_cast<HRESULT (*)(BSTR, BSTR*)>(GetProcAddress(quarrin, "talkByBSTR"));
  ASSERT_NE(talk, nullptr);
  QWidget pane;
  // The full name has four parts separated by colons: computer, type, project name and DSN.
  const std::u16string fq = zyl::discovery::getLocalComputerName() + u":OstlinProject:Plant:PLANT";
  // The native id of the widget goes into the command as decimal text, the only link between the
  // library and this pane.
  const std::u16string command = u"<ShowObjectDetails><FQName>" + fq + u"</FQName><HWND>" +
                                 std::u16string(QString::number(pane.winId()).toStdU16String()) +
                                 u"</HWND></ShowObjectDetails>";
  BSTR text = SysAllocString(command.c_str());
  BSTR reply = nullptr;
  EXPECT_EQ(talk(text, &reply), S_OK);
  SysFreeString(text);
  SysFreeString(reply);

  // Value fields are found by their object name, the label id in decimal. "(none)" tells a missing
  // row from a row with an empty value.
  auto value = [&](UINT id) {
    auto* edit = pane.findChild<QLineEdit*>(QString::number(id));
    return edit != nullptr ? edit->text().toStdString() : std::string("(none)");
  };
  EXPECT_EQ(value(quarrin::kLabelDsn), "PLANT");
  EXPECT_EQ(value(quarrin::kLabelFullPath), file);
  EXPECT_EQ(value(quarrin::kLabelUncPath), "\\\\SRV\\projects\\plant.qpj");
  EXPECT_EQ(value(quarrin::kLabelType), "Multi User");
  EXPECT_EQ(value(quarrin::kLabelServer), "SRV");
  EXPECT_EQ(value(quarrin::kLabelHost), "SRV2");
  // The entry has no redundancy partner, yet an empty string is expected rather than "(none)": the
  // row exists and is blank.
  EXPECT_EQ(value(quarrin::kLabelRedundancyPartner), "");

  // Another window id names no widget: nothing is drawn, the result says so.
  text = SysAllocString(
      (u"<ShowObjectDetails><FQName>" + fq + u"</FQName><HWND>0</HWND></ShowObjectDetails>")
          .c_str());
  // The caller may pass no place for the reply; the error still comes back as the result.
  EXPECT_EQ(talk(text, nullptr), E_INVALIDARG);
  SysFreeString(text);
  // Comes after the last use of `talk`, which points into the library.
  FreeLibrary(quarrin);
}

}  // namespace
