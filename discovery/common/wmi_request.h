// CWMIRequest: runs management queries and method calls on this computer and
// turns the answers into texts; CWMIResult holds the objects of one query.
//
// The management classes come from the provider table of
// wbem_providers.h (there is no management service on this platform); the
// request keeps the interface the discovery components use: doRequest into
// a result of fixed capacity, forEachObject with the onObject/onProperty
// hooks, execQuery, execMethod, and property reading as text.
//
// Failures are traced through zyl::QvDTraceHelper (level 0x80200000) with
// the query or object path as data, never as a format. A method whose
// ReturnValue is not 0 fails with that value as a Win32 error.
// Stateless apart from the flags; each call is independent; any thread.
#pragma once

#include "discovery/common/wbem_objects.h"
#include "platform/base/types.h"

namespace zyl::discovery {

class CWMIResult {
 public:
  // Room for `capacity` objects (0 when that cannot be had).
  explicit CWMIResult(LONG capacity);
  ~CWMIResult();
  CWMIResult(const CWMIResult&) = delete;
  CWMIResult& operator=(const CWMIResult&) = delete;

  LONG getCount() const { return m_count; }
  LONG getCapacity() const { return m_capacity; }
  // The object at `index` (not referenced for the caller), null outside 0..count-1.
  IWbemClassObject* getObject(LONG index) const;

 private:
  friend class CWMIRequest;
  IWbemClassObject** m_objects = nullptr;
  LONG m_capacity = 0;
  LONG m_count = 0;
};

class CWMIRequest {
 public:
  // Flag bit 0: report also properties whose value is empty or null.
  static constexpr DWORD kReportEmpty = 1;

  CWMIRequest() = default;

  // Called once per object by forEachObject; reports every property.
  virtual HRESULT onObject(IWbemClassObject* object, LONG index);
  // Called once per reported property; writes "name : value" to the
  // debugger output.
  virtual HRESULT onProperty(IWbemClassObject* object, BSTR name, VARIANT value);

  // Formats the WQL text (at most 4090 characters, else E_INVALIDARG), runs
  // it and takes up to the result's capacity of objects: S_OK when the
  // capacity was filled, S_FALSE when fewer came.
  HRESULT doRequest(CWMIResult& result, const WCHAR* name_space, const WCHAR* format, ...);
  // Hands every object of the answer to onObject; the number handed.
  LONG forEachObject(const WCHAR* name_space, const WCHAR* wql);
  HRESULT execQuery(const WCHAR* name_space, const WCHAR* wql, IEnumWbemClassObject** enumerator);
  HRESULT execMethod(const WCHAR* name_space, const WCHAR* object_path, const WCHAR* method);
  // A line of 56 "-", then onProperty for each non-system property.
  HRESULT dumpProperties(IWbemClassObject* object);
  void setFlags(DWORD flags) { m_flags = flags; }

  // E_POINTER for an index outside the result or a null output; an empty or
  // null value gives ERROR_NOT_FOUND as HRESULT and still its text.
  static HRESULT getPropertyString(const CWMIResult& result, LONG index, const WCHAR* name, BSTR* text);
  static HRESULT getPropertyVariant(const CWMIResult& result, LONG index, const WCHAR* name, VARIANT* value);
  // getPropertyString, cut to `size` characters (terminator included).
  static HRESULT getPropertyToBuffer(const CWMIResult& result, LONG index, const WCHAR* name, WCHAR* buffer,
                                     DWORD size);
  // The value as text, at most 1023 characters: "(EMPTY)", "(NULL)",
  // numbers, "TRUE"/"FALSE", texts, "(VT_UNKNOWN)", the non-empty elements
  // of a text array joined by tabs, "Unknown(n)" for other types.
  static HRESULT variantToString(const VARIANT& value, BSTR* text);

 protected:
  DWORD m_flags = 0;
};

}  // namespace zyl::discovery
