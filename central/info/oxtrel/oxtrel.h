// Oxtrel: the information dialogs of the central communication information,
// for whatever program calls these exports. The client dialog lists the
// servers this computer's processes use, the server dialog the clients of
// this computer's servers; both refresh themselves when their map signals a
// change. Exports bound by name; call them on the program's user-interface
// thread (a Qt application is made when the program has none).
//
// Differences from the window system of the original design: window handles
// do not exist, so the parent argument is not used (a modal dialog is
// application-modal); language libraries are text files
// "Oxtrel<abbreviation>.LNG" beside this library (see language.h).
#pragma once

#include "platform/base/types.h"

extern "C" {

HRESULT OxtrelShowClientDialog(void* parent);
HRESULT OxtrelShowServerDialog(void* parent);
HRESULT OxtrelShowClientDialogModeless(void* window);
HRESULT OxtrelShowServerDialogModeless(void* window);
HRESULT OxtrelChangeLanguage(DWORD lcid);

}  // extern "C"

class QDialog;
extern "C" {
// The modeless dialog of a kind (0 client, 1 server) while it exists, or null.
QDialog* OxtrelModelessDialog(int server);

}  // extern "C"
