// Zabriel, the service publisher: makes one COM class of a service program
// reachable from other computers. The caller hands over a factory for its
// service objects and a ProgID; the publisher creates the generic stub of
// Ferrox in the caller's process and gives it a connector (IZylSvcPublisher)
// through which every connecting client gets a new object of the factory.
//
// Ownership: the caller owns the factory and keeps it alive until
// ZylUnPublishService of its cookie has returned; from then on the factory
// is never called again. A cookie names one publication until it is
// withdrawn; cookies come from a process-wide counter that starts at 1.
//
// Threads: both functions may be called from any thread that is in a COM
// apartment; the stub calls the factory on its own threads.
#pragma once

#include "platform/base/types.h"
#include "platform/base/unknown.h"

struct VARIANT;

#define ZABRIEL_API __attribute__((visibility("default")))

// The caller's factory of service objects (it derives from this class).
class ZABRIEL_API CIZylSvcPublisherObjFactory {
 public:
  // One new service object for a connecting client, with one reference for
  // the publisher; `value` is passed on from the stub.
  virtual HRESULT CreateServiceObject(DWORD value, IUnknown** object) = 0;

 protected:
  ~CIZylSvcPublisherObjFactory() = default;
};

// E_POINTER for a null cookie pointer, E_INVALIDARG for a null factory or
// ProgID; else the result of creating and starting the generic stub. On
// success *cookie names the publication; on failure it is 0. `alias` (null:
// none) is what the connector answers as its published name. The last two
// arguments are not used.
ZABRIEL_API HRESULT ZylPublishService(const WCHAR* progid, const WCHAR* alias, CIZylSvcPublisherObjFactory* factory,
                                      DWORD* cookie, const GUID* reserved1, const VARIANT* reserved2);
// The same entry for callers whose strings are typed as unsigned 16-bit.
ZABRIEL_API HRESULT ZylPublishService(const unsigned short* progid, const unsigned short* alias,
                                      CIZylSvcPublisherObjFactory* factory, DWORD* cookie, const GUID* reserved1,
                                      const VARIANT* reserved2);
// Withdraws the publication: S_OK, or E_INVALIDARG for a cookie that is not
// published (never given or withdrawn already).
ZABRIEL_API HRESULT ZylUnPublishService(DWORD cookie);
