// How the threads of this library enter and leave COM.
//
// The platform's COM runtime is the apartment area (CoInitializeEx /
// CoUninitialize). This library is built against it when the build has it
// (HOLLIN_HAVE_APARTMENT), and threads then enter their apartment there; in
// a build without it entering succeeds with S_OK and leaving does nothing
// (there is no apartment to enter). A component or a test may install its
// own entry points. Any thread may call these; the installed pair is read
// and replaced atomically.
#pragma once

#include "platform/base/types.h"

namespace zyl {

// The CoInitializeEx flags this library passes.
inline constexpr DWORD kCoInitMultithreaded = 0x0;
inline constexpr DWORD kCoInitApartmentThreaded = 0x2;

struct ComEntryPoints {
  HRESULT (*initialize)(void* reserved, DWORD co_init);
  void (*uninitialize)();
};

// Installs `entry` (both null: back to the platform's); returns the previous.
ComEntryPoints SetComEntryPoints(ComEntryPoints entry);
// True when the platform's COM runtime is present in the process.
bool PlatformComAvailable();

HRESULT EnterCom(DWORD co_init);
void LeaveCom();

}  // namespace zyl
