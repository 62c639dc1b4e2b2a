// The diagnosis object of a module: the one channel through which a module of
// the system traces, answers information requests of the diagnosis viewer and
// learns its trace masks.
//
// A module obtains its object from the diagnosis library (libElsmere, loaded
// by the name "Elsmere_x64.dll") with CreateDiagnosisObjectW or
// CreateDiagnosisObjectA and reaches it only through the virtual operations
// below, whose order is the contract between the library and every module.
// The library owns the object: a module never deletes it; it calls Close when
// it stops using it. Any thread of the process may call any operation.
//
// A trace line passes when its type bits (1 error, 2 warning, 4 information)
// share a bit with the module's type mask and its level bits share a bit with
// the module's level mask. Both masks are 0 until they are read from the
// registry or set by the viewer.
#pragma once

#include "platform/base/types.h"

// Information request handlers of a module: called on the library's
// connection thread with an empty string; they answer through Write*.
using DiagnosisInfoCallbackA = int (*)(const char* request);
using DiagnosisInfoCallbackW = int (*)(const WCHAR* request);

class CDiagnosisBase {
 public:
  CDiagnosisBase(const CDiagnosisBase&) = delete;
  CDiagnosisBase& operator=(const CDiagnosisBase&) = delete;

 protected:
  CDiagnosisBase() = default;
  // Objects belong to the library; modules never delete them.
  virtual ~CDiagnosisBase() = default;

 public:
  // Ends the module's use of the object (it stays valid and is handed out
  // again by a later factory call with the same name).
  virtual void Close() = 0;
  // Formatted trace lines ("TID[%04d] " and the text); printf rules of the
  // platform's formatter (%s is wide in TraceW, narrow in TraceA).
  virtual void TraceW(DWORD type, DWORD level, const WCHAR* format, ...) = 0;
  virtual void TraceA(DWORD type, DWORD level, const char* format, ...) = 0;
  // A page of text answering an information request (no mask test).
  virtual void WriteW(const WCHAR* text) = 0;
  virtual void WriteA(const char* text) = 0;
  virtual DWORD GetType() = 0;
  virtual DWORD GetLevel() = 0;
  // 1 when a line of these bits would pass the masks, else 0.
  virtual BOOL IsTraceEnabled(DWORD type, DWORD level) = 0;
  // As TraceW/TraceA, only while `context` equals the module's context number.
  virtual void TraceContextW(DWORD type, DWORD level, DWORD context, const WCHAR* format, ...) = 0;
  virtual void TraceContextA(DWORD type, DWORD level, DWORD context, const char* format, ...) = 0;
  virtual BOOL IsTraceEnabledContext(DWORD type, DWORD level, DWORD context) = 0;
  // The text as it stands: no prefix, no formatting and no mask test (callers
  // test IsTraceEnabled first).
  virtual void TraceTextW(DWORD type, DWORD level, const WCHAR* text) = 0;
  virtual void TraceTextA(DWORD type, DWORD level, const char* text) = 0;
};

// The exports of the diagnosis library. Both return null inside the viewer's
// own process.
extern "C" {
using PFN_CreateDiagnosisObjectW = CDiagnosisBase* (*)(const WCHAR* module_name,
                                                        DiagnosisInfoCallbackW callback);
using PFN_CreateDiagnosisObjectA = CDiagnosisBase* (*)(const char* module_name,
                                                        DiagnosisInfoCallbackA callback);
CDiagnosisBase* CreateDiagnosisObjectW(const WCHAR* module_name, DiagnosisInfoCallbackW callback);
CDiagnosisBase* CreateDiagnosisObjectA(const char* module_name, DiagnosisInfoCallbackA callback);
}
