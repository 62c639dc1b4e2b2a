// ElsmereLink: a module's link to the diagnosis library. Open binds
// "Elsmere_x64.dll" by name (zyl::platform::LibraryBinding; a bare name is
// looked up in the library directory only)
// and creates the module's diagnosis object through its factory; Close
// closes the object (the library deletes it) and gives the library back.
// Every module that traces through Elsmere holds one link; when and on which
// thread it opens it stays the module's decision (at the first trace when the
// module may be loaded under the loader lock, since the factory starts a
// thread).
//
// Ownership: the link holds one reference to the library from a successful
// Open to Close. The destructor does nothing, so that a link held in static
// storage leaves the library alone while the process ends; a module closes
// its link where its own life ends.
//
// Threads: Open and Close are called by one thread at a time (the module's
// own state decides who); object() and the tracing and writing through it
// may be used on any thread at any time.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

#include "common/base/diagnosis_base.h"
#include "platform/base/format.h"
#include "platform/base/types.h"
#include "platform/module/library_binding.h"

namespace zyl::diagnosis {

class ElsmereLink {
 public:
  ElsmereLink() = default;
  ElsmereLink(const ElsmereLink&) = delete;
  ElsmereLink& operator=(const ElsmereLink&) = delete;

  // The object for `module_name`, or null when the library, its factory or
  // the object is missing (nothing stays loaded then). A link that is open
  // already answers its object.
  CDiagnosisBase* Open(const WCHAR* module_name, DiagnosisInfoCallbackW info) {
    PFN_CreateDiagnosisObjectW create = nullptr;
    const zyl::platform::LibraryEntryPoint entries[] = {
        zyl::platform::RequiredEntry("CreateDiagnosisObjectW", &create)};
    if (!Bind(entries)) return object();
    return Created(create(module_name, info));
  }
  CDiagnosisBase* Open(const char* module_name, DiagnosisInfoCallbackA info) {
    PFN_CreateDiagnosisObjectA create = nullptr;
    const zyl::platform::LibraryEntryPoint entries[] = {
        zyl::platform::RequiredEntry("CreateDiagnosisObjectA", &create)};
    if (!Bind(entries)) return object();
    return Created(create(module_name, info));
  }

  // Closes the object, when there is one, and gives the library back.
  void Close() {
    if (CDiagnosisBase* object = object_.exchange(nullptr, std::memory_order_acq_rel)) object->Close();
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
  }

  CDiagnosisBase* object() const { return object_.load(std::memory_order_acquire); }

  // True when there is an object and a line of (type, level) passes it.
  bool TraceEnabled(DWORD type, DWORD level) const {
    CDiagnosisBase* object = this->object();
    return object != nullptr && object->IsTraceEnabled(type, level);
  }
  // Formats a line (printf form) only when it passes, and traces it as
  // text, so that nothing in it is read as a format again.
  void TraceV(DWORD type, DWORD level, const char* format, va_list args) const {
    CDiagnosisBase* object = this->object();
    if (object == nullptr || !object->IsTraceEnabled(type, level)) return;
    object->TraceTextA(type, level, zyl::platform::FormatVA(format, args).c_str());
  }
  // Hands a page to the viewer that asked for it, when there is an object.
  void WriteInformation(const std::u16string& page) const {
    if (CDiagnosisBase* object = this->object()) object->WriteW(page.c_str());
  }
  // True when the last Open found the factory but it created no object.
  bool factory_refused() const { return factory_refused_; }

 private:
  // False when open already or when the library cannot be bound.
  template <size_t N>
  bool Bind(const zyl::platform::LibraryEntryPoint (&entries)[N]) {
    factory_refused_ = false;
    if (library_ != nullptr) return false;
    zyl::platform::LibraryBinding binding;
    if (FAILED(binding.Bind("Elsmere_x64.dll", entries, zyl::platform::LibraryPlace::kAsNamed))) return false;
    library_ = binding.Detach();
    return true;
  }

  CDiagnosisBase* Created(CDiagnosisBase* object) {
    factory_refused_ = object == nullptr;
    if (object == nullptr) {
      FreeLibrary(library_);
      library_ = nullptr;
      return nullptr;
    }
    object_.store(object, std::memory_order_release);
    return object;
  }

  HMODULE library_ = nullptr;
  bool factory_refused_ = false;
  std::atomic<CDiagnosisBase*> object_{nullptr};
};

}  // namespace zyl::diagnosis
