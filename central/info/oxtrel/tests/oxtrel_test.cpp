// The information dialogs offscreen: a map seeded by another process is
// shown as a tree (read back item by item), a burst of changes gives one
// refresh, the expansion memory survives refreshes, modeless dialogs exist
// once, and languages come from their files.
#include "central/info/oxtrel/oxtrel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "central/info/oxtrel/ketterly_info_dialog.h"
#include "central/info/oxtrel/language.h"
#include "central/info/tests/ketterly_driver.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

// The font library keeps a cache for the life of the process; in sanitizer
// builds the leak checker is told so.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace zyl::oxtrel {
namespace {

using zyl::ketterly::test::Driver;

// A service that does not count as use: with it alone, the connected entry "onlyphys" gets image
// 10 despite an active host, while "used" with an ordinary service gets 0.
constexpr char kPhysical[] = "{F7529914-2A57-4C7A-9B18-614BE73C9276}";

// A distinct, well-formed GUID text for each small number: Svc(1) ends in 000000000001.
std::string Svc(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "{00000000-0000-0000-0000-%012d}", i);
  return text;
}

// One instance root for the whole binary: the dialogs read the maps in this
// process, whose tables are made once, on first use.
class OxtrelEnvironment : public ::testing::Environment {
 public:
  // The instance root and the platform variable must be set before QApplication is made. argc and
  // argv are static because Qt keeps referring to them as long as the application lives.
  void SetUp() override {
    instance_ = std::make_unique<zyl::test::TempInstance>();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "oxtrel_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override { instance_.reset(); }

 private:
  std::unique_ptr<zyl::test::TempInstance> instance_;
  QApplication* app_ = nullptr;
};
// GoogleTest takes ownership of the environment, hence the plain new.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new OxtrelEnvironment);

// Lets the event loop run until `done` or the time-out.
template <class F>
bool RunUntil(F done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the time, so one that already holds succeeds even with a
  // time-out of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents leaves deferred deletions alone when no event loop is running. Without this
    // line a closed modeless dialog would never be deleted, and waiting for its pointer to clear
    // would time out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Must be called before the dialog is made, since the dialog reads the value only in its
// constructor.
void SetShowReferences(DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\InfoDialog", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, u"ShowReferences", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof value);
  RegCloseKey(key);
}

QTreeWidgetItem* TopItem(QTreeWidget* tree, const QString& name) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == name) return tree->topLevelItem(i);
  return nullptr;
}

int ImageOf(QTreeWidgetItem* item) {
  // A missing item gives -1, which equals no image, so the comparison fails with a message and no
  // null pointer is followed.
  return item ? item->data(0, CKetterlyInfoDialog::kImageRole).toInt() : -1;
}

class OxtrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both settings outlive a single test, the language even being one object for the whole
    // process, so each test starts from the same values.
    SetShowReferences(0);
    ASSERT_EQ(OxtrelChangeLanguage(1033), S_OK);
  }
};

TEST_F(OxtrelTest, ClientDialogShowsTheSeededMapSortedWithItsLines) {
  Driver corvale;
  // zeta is added before alpha, so the order checked below can come only from the dialog's
  // sorting.
  ASSERT_EQ(corvale.Call("cadd zeta " + Svc(1) + " TCP 11"), "hr=0x00000000");
  ASSERT_EQ(corvale.Call("cadd alpha " + Svc(2) + " HTTP 12"), "hr=0x00000000");
  // Only alpha changes state. State 2 gives "Connected" and image 0, while zeta stays in state 0
  // with "Not reported" and image 14.
  ASSERT_EQ(corvale.Call("cstate alpha " + Svc(2) + " 2 12"), "hr=0x00000000");
  CKetterlyClientDlg dialog(false);
  QTreeWidget* tree = dialog.tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "alpha");
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "zeta");
  struct Expected {
    const char* entry;
    const char* protocol;
    const char* state;
    int image;
  } rows[] = {{"alpha", "Protocol: HTTP", "State: Connected", 0},
              {"zeta", "Protocol: TCP", "State: Not reported", 14}};
  for (const auto& row : rows) {
    QTreeWidgetItem* item = TopItem(tree, row.entry);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->childCount(), 2) << "without ShowReferences: protocol and state only";
    EXPECT_EQ(item->child(0)->text(0), row.protocol);
    EXPECT_EQ(ImageOf(item->child(0)), 8);
    EXPECT_EQ(item->child(1)->text(0), row.state);
    EXPECT_EQ(ImageOf(item->child(1)), 6);
    EXPECT_EQ(ImageOf(item), row.image) << row.entry;
    EXPECT_EQ(item->data(0, CKetterlyInfoDialog::kSelectedImageRole).toInt(), row.image + 1);
  }
  // reject runs done, which stops the worker before the removals below change the map.
  dialog.reject();
  // The tests share one map, so what is added here has to go again; a leftover would appear in the
  // trees of later tests.
  ASSERT_EQ(corvale.Call("cremove zeta " + Svc(1) + " 11"), "hr=0x00000001");
  ASSERT_EQ(corvale.Call("cremove alpha " + Svc(2) + " 12"), "hr=0x00000001");
}

TEST_F(OxtrelTest, ServerDialogImagesFollowStateServicesAndActiveHosts) {
  Driver harbek;
  // Each case seeds one entry and names the image it must get. "idle" has an ordinary service but
  // no active host and gets 10; "web" has none either but gets 0 because its protocol is http.
  // "broken" in state 1 gives 12, and "fresh", whose state was never set, gives 14.
  struct Case {
    std::vector<std::string> commands;
    const char* name;
    int image;
  } cases[] = {
      {{"sadd onlyphys " + std::string(kPhysical) + " TCP",
        "sstate onlyphys " + std::string(kPhysical) + " 2", "sactive onlyphys 1"},
       "onlyphys",
       10},
      {{"sadd used " + Svc(1) + " TCP", "sstate used " + Svc(1) + " 2", "sactive used 1"},
       "used",
       0},
      {{"sadd idle " + Svc(1) + " TCP", "sstate idle " + Svc(1) + " 2"}, "idle", 10},
      {{"sadd web " + Svc(1) + " http", "sstate web " + Svc(1) + " 2"}, "web", 0},
      {{"sadd broken " + Svc(1) + " TCP", "sstate broken " + Svc(1) + " 1"}, "broken", 12},
      {{"sadd fresh " + Svc(1) + " TCP"}, "fresh", 14},
  };
  // Everything is seeded before the dialog exists, so its first fill already shows all cases and
  // no event loop is needed.
  for (const auto& c : cases)
    for (const auto& command : c.commands)
      ASSERT_EQ(harbek.Call(command), "hr=0x00000000") << command;
  CKetterlyServerDlg dialog(false);
  for (const auto& c : cases) EXPECT_EQ(ImageOf(TopItem(dialog.tree(), c.name)), c.image) << c.name;
  dialog.reject();
  // The next test counts exactly ten server entries, so these six must be gone.
  ASSERT_EQ(harbek.Call("sremove - -"), "hr=0x00000000");
}

TEST_F(OxtrelTest, ABurstOfChangesGivesOneRefreshAfterTheLast) {
  Driver harbek;
  CKetterlyServerDlg dialog(false);
  ASSERT_TRUE(dialog.autoUpdateRunning());
  // Taken after construction, which has already counted one refresh.
  const int before = dialog.refreshCount();
  // The burst itself: ten structural changes, one after the other, made on
  // another thread while this one runs the dialog's events, so that the
  // dialog sees each change when it comes (a change made while this thread
  // waited for a call would reach it only after the call).
  std::atomic<bool> made{false};
  // This and the text below are plain variables: the burst thread writes them, and this thread
  // reads them only after the join.
  std::chrono::steady_clock::time_point last_begun;
  std::string failed;
  std::thread burst([&] {
    for (int i = 0; i < 10 && failed.empty(); ++i) {
      // Noted before the call, so the change itself cannot be earlier than this time.
      last_begun = std::chrono::steady_clock::now();
      // Every name is new, so ten successful calls leave ten entries.
      const std::string answer = harbek.Call("sadd burst" + std::to_string(i) + " " + Svc(1) + " TCP");
      if (answer != "hr=0x00000000") failed = "change " + std::to_string(i) + ": " + answer;
    }
    made = true;
  });
  const bool burst_ended = RunUntil([&] { return made.load(); }, std::chrono::seconds(60));
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a joinable
  // thread would end the program.
  burst.join();
  ASSERT_TRUE(burst_ended);
  ASSERT_EQ(failed, "");
  ASSERT_TRUE(
      RunUntil([&] { return dialog.refreshCount() > before; }, std::chrono::milliseconds(5000)));
  // The last change came after its call began: the refresh waited for the
  // quiet time after it.
  EXPECT_GE(std::chrono::steady_clock::now() - last_begun, std::chrono::milliseconds(700));
  EXPECT_EQ(dialog.tree()->topLevelItemCount(), 10);
  // No second refresh follows.
  EXPECT_FALSE(RunUntil([&] { return dialog.refreshCount() > before + 1; },
                        std::chrono::milliseconds(1500)));
  dialog.reject();
  // Shows that closing has joined the worker, not merely told it to stop.
  EXPECT_FALSE(dialog.autoUpdateRunning());
  ASSERT_EQ(harbek.Call("sremove - -"), "hr=0x00000000");
}

TEST_F(OxtrelTest, ExpansionMemoryKeepsTheEntryAndItsReferencesOpen) {
  SetShowReferences(1);
  Driver corvale;
  // The driver's real process id is used, so that the dialog can open the process and show its
  // name.
  ASSERT_EQ(corvale.Call("cadd memo " + Svc(3) + " TCP " + std::to_string(corvale.pid())),
            "hr=0x00000000");
  CKetterlyClientDlg dialog(false);
  QTreeWidgetItem* entry = TopItem(dialog.tree(), "memo");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->childCount(), 3) << "protocol, state and references";
  QTreeWidgetItem* references = entry->child(2);
  // The first part comes from the language file, the bracketed part is fixed in the dialog.
  EXPECT_EQ(references->text(0), "References: 1 (ConnectState:0, Active Host: 0)");
  ASSERT_EQ(references->childCount(), 1);
  EXPECT_EQ(references->child(0)->text(0),
            Svc(3).c_str() + QString(": Ref:1 Connect:0, Active:0,"));
  ASSERT_EQ(references->child(0)->childCount(), 1);
  const QString process = references->child(0)->child(0)->text(0);
  // The field width of 4 with zeros matches the padding the dialog uses for process ids.
  EXPECT_TRUE(process.contains(
      QString("[%1], Ref: 1, Connect: 0, Active: 0").arg(corvale.pid(), 4, 10, QChar('0'))))
      << process.toStdString();
  EXPECT_TRUE(process.startsWith("ketterly") || process.startsWith("oxtrel"))
      << process.toStdString();

  // The entry has to be opened first: opening its references line is remembered only when the
  // entry already has a key. The two calls take its memory from nothing to 1 and then to 2.
  entry->setExpanded(true);
  references->setExpanded(true);
  dialog.refresh();
  // refresh deletes all items, so the earlier pointers are dead and the entry is looked up again.
  entry = TopItem(dialog.tree(), "memo");
  EXPECT_TRUE(entry->isExpanded());
  EXPECT_TRUE(entry->child(2)->isExpanded());
  // Closing the entry removes its key, so the next refresh must leave it closed.
  entry->setExpanded(false);
  dialog.refresh();
  entry = TopItem(dialog.tree(), "memo");
  EXPECT_FALSE(entry->isExpanded());
  dialog.reject();
  ASSERT_EQ(corvale.Call("cremove memo " + Svc(3) + " " + std::to_string(corvale.pid())),
            "hr=0x00000001");
}

TEST_F(OxtrelTest, AModelessDialogExistsOnceAndIsBroughtToTheFront) {
  EXPECT_EQ(OxtrelShowServerDialogModeless(nullptr), 0);
  // 1 asks for the server dialog, 0 would ask for the client one.
  QDialog* first = OxtrelModelessDialog(1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(OxtrelShowServerDialogModeless(nullptr), 0);
  EXPECT_EQ(OxtrelModelessDialog(1), first);
  int count = 0;
  // Counts the widgets themselves, which would also reveal a second dialog that the stored pointer
  // does not know.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "CKetterlyServerDlg") ++count;
  EXPECT_EQ(count, 1);
  first->reject();
  // The dialog is deleted later from the event loop, not inside reject, so events must run until
  // the pointer clears. From then on first must not be used.
  EXPECT_TRUE(
      RunUntil([] { return OxtrelModelessDialog(1) == nullptr; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(OxtrelShowServerDialogModeless(nullptr), 0);
  ASSERT_NE(OxtrelModelessDialog(1), nullptr) << "a new one after the first closed";
  OxtrelModelessDialog(1)->reject();
  RunUntil([] { return OxtrelModelessDialog(1) == nullptr; }, std::chrono::milliseconds(5000));
}

TEST_F(OxtrelTest, LanguagesComeFromTheirFilesAndBadFilesAreRefused) {
  // Has to be the folder the library is loaded from, because Change looks for its files beside the
  // library.
  const std::string dir = OXTREL_LIB_DIR;
  ASSERT_EQ(OxtrelChangeLanguage(1031), S_OK);
  EXPECT_EQ(COxtrelLanguage::Instance().Text(4), u"Protokoll: %s");
  // 9999 has no abbreviation in the table, so it fails before a file is looked for.
  EXPECT_EQ(OxtrelChangeLanguage(9999), E_FAIL);
  EXPECT_EQ(COxtrelLanguage::Instance().lcid(), 1031u) << "the previous language stays";
  {
    // The inner block closes the stream, so the file is completely written before Change reads it.
    std::ofstream bad(dir + "/OxtrelFRA.LNG");
    bad << "1=a\n2=b\n3=c\n4=Protocole %d\n5=Refs %d\n6=Etat %s\n";
  }
  EXPECT_EQ(OxtrelChangeLanguage(1036), E_FAIL) << "a format line with the wrong conversion";
  std::remove((dir + "/OxtrelFRA.LNG").c_str());
  {
    std::ofstream chs(dir + "/OxtrelCHS.LNG");
    chs << "1=c1\n2=c2\n3=c3\n4=P %s\n5=R %d\n6=S %s\n";
  }
  // The simplified file exists by now but is not used, because 1028 is redirected only when the
  // registry value written below says so.
  EXPECT_EQ(OxtrelChangeLanguage(1028), E_FAIL) << "no file for 1028";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\Ostlin\\Setup\\Language", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // 8 bytes are the three letters and the terminator, two bytes each.
  RegSetValueExW(key, u"Chinese symplified", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Yes"), 8);
  RegCloseKey(key);
  EXPECT_EQ(OxtrelChangeLanguage(1028), S_OK);
  // The id in use is the redirected one, not the 1028 that was asked for.
  EXPECT_EQ(COxtrelLanguage::Instance().lcid(), 2052u);
  std::remove((dir + "/OxtrelCHS.LNG").c_str());
  // Loads the 1033 texts again, so the process is not left with texts whose file has just been
  // removed.
  ASSERT_EQ(OxtrelChangeLanguage(1033), S_OK);
}

}  // namespace
}  // namespace zyl::oxtrel
