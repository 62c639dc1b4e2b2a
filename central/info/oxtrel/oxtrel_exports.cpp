// Oxtrel's exports: the modal and modeless show functions and the language
// change. At most one modeless dialog of each kind exists per process.
#include <QApplication>
#include <QPointer>

#include "central/info/oxtrel/ketterly_info_dialog.h"
#include "central/info/oxtrel/language.h"
#include "central/info/oxtrel/oxtrel.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

using namespace zyl::oxtrel;

namespace {

// Qt brings the OpenMP runtime, which leaves memory behind when it is
// unloaded: it stays loaded when this library and Qt are unloaded.
const bool g_openmp_kept = (zyl::platform::KeepSystemLibraryLoaded("libgomp.so.1"), true);

QPointer<CKetterlyClientDlg> g_clientDialog;
QPointer<CKetterlyServerDlg> g_serverDialog;

// The program may have no Qt application of its own.
void EnsureApplication() {
  if (QApplication::instance()) return;
  static int argc = 1;
  static char name[] = "Oxtrel";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  (void)application;
}

// Library initialisation: the language of 1033.
struct Initialiser {
  Initialiser() { COxtrelLanguage::Instance().Change(1033); }
} g_initialiser;

template <class Dialog>
void ShowModal() {
  if (!COxtrelLanguage::Instance().IsLoaded()) return;  // no texts: nothing can be shown
  EnsureApplication();
  Dialog dialog(false);
  dialog.exec();
}

template <class Dialog>
void ShowModeless(QPointer<Dialog>& instance) {
  if (instance) {
    instance->show();
    instance->raise();
    instance->activateWindow();
    return;
  }
  if (!COxtrelLanguage::Instance().IsLoaded()) return;
  EnsureApplication();
  instance = new Dialog(true);  // deletes itself when closed; the pointer then clears
  instance->show();
}

}  // namespace

extern "C" {

HRESULT OxtrelShowClientDialog(void*) {
  ShowModal<CKetterlyClientDlg>();
  return 0;
}

HRESULT OxtrelShowServerDialog(void*) {
  ShowModal<CKetterlyServerDlg>();
  return 0;
}

HRESULT OxtrelShowClientDialogModeless(void*) {
  ShowModeless(g_clientDialog);
  return 0;
}

HRESULT OxtrelShowServerDialogModeless(void*) {
  ShowModeless(g_serverDialog);
  return 0;
}

HRESULT OxtrelChangeLanguage(DWORD lcid) { return COxtrelLanguage::Instance().Change(lcid); }

// For the owner of a modeless dialog: the one that exists, or null.
QDialog* OxtrelModelessDialog(int server) {
  return server ? static_cast<QDialog*>(g_serverDialog.data())
                : static_cast<QDialog*>(g_clientDialog.data());
}

}  // extern "C"
