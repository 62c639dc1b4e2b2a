// Apartments of the COM run time: entering and leaving them, asking which
// one the calling thread is in, and waiting while COM calls are delivered.
//
// A single-threaded apartment (STA) is one thread with a message queue;
// calls into its objects from other apartments are posted to that thread
// and run only while it pumps (GetMessage/DispatchMessage, or a COM-aware
// wait: CoWaitForMultipleHandles, or any outgoing cross-apartment call,
// which pumps the calling STA until the answer arrives). The
// multithreaded apartment (MTA) is free-threaded: calls into it from an STA
// run on a worker thread of the MTA while the STA pumps.
//
// Initialisation is counted per thread: CoInitializeEx returns S_OK the
// first time, S_FALSE for every further call in the same mode and
// RPC_E_CHANGED_MODE (not counted) for the other mode; each successful call
// needs one CoUninitialize. When the last count goes, the apartment ends
// (an STA) or the thread leaves the MTA, which ends with its last thread;
// objects exported from an ended apartment are disconnected (their proxies
// answer RPC_E_DISCONNECTED) and their references released.
//
// Threads: every function acts on the calling thread only and may be called
// on any thread.
//
// Differences from Windows:
//  - A thread that never initialised COM counts as part of the MTA while an
//    MTA exists (CoGetApartmentType reports APTTYPE_MTA with
//    APTTYPEQUALIFIER_IMPLICIT_MTA and proxies may be used), as on Windows.
//  - There is no neutral apartment; the "Neutral" threading model is
//    treated as "Both".
//  - COINIT_DISABLE_OLE1DDE and COINIT_SPEED_OVER_MEMORY are accepted and
//    change nothing. OleInitialize is CoInitializeEx(APARTMENTTHREADED) plus
//    its own count (there is no clipboard or drag and drop).
//  - The modal loop of an STA waiting for a call dispatches only the
//    platform's posted callbacks (PostThreadCallback, which carries COM
//    calls); other posted messages stay queued for the thread's own loop.
//    A WM_QUIT seen by that loop is posted again once the wait ends.
//  - The main STA (APTTYPE_MAINSTA) is the first STA of the process while it
//    lives; once it has ended, the next STA to be entered becomes the main
//    one.
//  - CoWaitForMultipleHandles with COWAIT_WAITALL in an STA delivers calls
//    between waits of at most 10 ms for all handles.
#pragma once

#include "platform/base/types.h"

enum tagCOINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};
using COINIT = tagCOINIT;

enum APTTYPE : INT {
  APTTYPE_CURRENT = -1,
  APTTYPE_STA = 0,
  APTTYPE_MTA = 1,
  APTTYPE_NA = 2,
  APTTYPE_MAINSTA = 3,
};

enum APTTYPEQUALIFIER : INT {
  APTTYPEQUALIFIER_NONE = 0,
  APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
  APTTYPEQUALIFIER_NA_ON_MTA = 2,
  APTTYPEQUALIFIER_NA_ON_STA = 3,
  APTTYPEQUALIFIER_NA_ON_IMPLICIT_MTA = 4,
  APTTYPEQUALIFIER_NA_ON_MAINSTA = 5,
  APTTYPEQUALIFIER_APPLICATION_STA = 6,
};

enum tagCOWAIT_FLAGS : DWORD {
  COWAIT_DEFAULT = 0x0,
  COWAIT_WAITALL = 0x1,
  COWAIT_ALERTABLE = 0x2,
  COWAIT_INPUTAVAILABLE = 0x4,
};

// E_INVALIDARG for a non-null reserved pointer or unknown flags.
extern "C" HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
extern "C" HRESULT CoInitialize(LPVOID pvReserved);
extern "C" void CoUninitialize();
// CO_E_NOTINITIALIZED when the thread is in no apartment (and no MTA exists
// for it to belong to implicitly); E_INVALIDARG for null pointers.
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);
// The calling thread's apartment as 2 (single-threaded), 0 (multithreaded,
// COM initialised on the thread or one of COM's own threads) or 255 (COM not
// initialised on the thread, also when it belongs to the MTA only
// implicitly). Reads the thread's COM data; no side effect.
BYTE QueryThreadApartmentKind();
// A number unique to the calling thread among the process's threads.
DWORD CoGetCurrentProcess();

// Waits for the handles (any, or all with COWAIT_WAITALL) for at most
// dwTimeout ms. In an STA, COM calls into the apartment are delivered
// meanwhile. S_OK with *lpdwindex = the WAIT_OBJECT_0/WAIT_ABANDONED_0 based
// index; RPC_S_CALLPENDING on time-out; E_INVALIDARG for no handles or a
// null index pointer; HRESULT_FROM_WIN32 of the wait error otherwise.
HRESULT CoWaitForMultipleHandles(DWORD dwFlags, DWORD dwTimeout, ULONG cHandles,
                                 const HANDLE* pHandles, LPDWORD lpdwindex);

HRESULT OleInitialize(LPVOID pvReserved);
void OleUninitialize();
