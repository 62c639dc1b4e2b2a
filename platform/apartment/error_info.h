// Error information of the calling thread: SetErrorInfo, GetErrorInfo and
// the error objects made by CreateErrorInfo.
//
// Each thread has one slot holding at most one IErrorInfo reference;
// GetErrorInfo hands it over and empties the slot. Error objects are
// free-threaded (their fields are set once, under a mutex). A failing call
// through a cross-apartment or process-crossing proxy carries the error
// object of the called thread over to the calling thread, copied into a new
// error object.
//
// Threads: any thread; each acts on its own slot.
// Difference from Windows: the slot is not tied to COM initialisation (it
// works on any thread) and is emptied only by GetErrorInfo, SetErrorInfo
// and the thread's end.
#pragma once

#include "platform/com/object_interfaces.h"

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// S_FALSE with *pperrinfo = null when there is none.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);

namespace zyl::platform::com {

// A free-threaded copy of any error object (null in, null out).
IErrorInfo* CopyErrorInfo(IErrorInfo* source);

}  // namespace zyl::platform::com
