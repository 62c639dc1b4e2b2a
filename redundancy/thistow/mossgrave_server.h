// MossgraveServer: the interface of the redundancy state server that one
// context of the mux client talks to (the runtime context: IMossgrave2 with
// the application "OstlinRT"; the CS context: IMossgrave), behind the two
// calls a notification request makes.
//
// MossgraveSource: where a request gets its context's interface (the mux
// client, which keeps it in the global interface table).
//
// Ownership: holds one reference on the interface. Threads: the apartment
// that fetched the interface; other apartments get their own through
// MarshalToStream / FromStream.
#pragma once

#include <string>

#include "mossgrave.h"
#include "platform/comkit/com_ptr.h"

struct IStream;

namespace zyl::redundancy {

// The application name of the runtime context.
inline constexpr const char16_t* kRuntimeApplication = u"OstlinRT";

class MossgraveServer {
 public:
  MossgraveServer() = default;
  explicit MossgraveServer(zyl::com::ComPtr<IMossgrave> cs) : cs_(std::move(cs)) {}
  explicit MossgraveServer(zyl::com::ComPtr<IMossgrave2> rt) : rt_(std::move(rt)) {}

  bool runtime() const { return bool(rt_); }
  explicit operator bool() const { return cs_ || rt_; }

  // QueryMaster / QueryMaster2 with the trace lines around it; an empty
  // host name is passed as a null string. `context` prefixes the lines.
  HRESULT QueryMaster(const std::u16string& host1, const std::u16string& host2,
                      IRedundancyNotify* sink, LONG* id, const std::string& context) const;
  // ReleaseNotification / ReleaseNotification2.
  HRESULT ReleaseNotification(LONG id) const;

  HRESULT MarshalToStream(IStream** stream) const;
  // Takes the interface out of `stream` (and releases the stream).
  static HRESULT FromStream(IStream* stream, bool runtime, MossgraveServer* out);

 private:
  zyl::com::ComPtr<IMossgrave> cs_;
  zyl::com::ComPtr<IMossgrave2> rt_;
};

class MossgraveSource {
 public:
  // The context's interface in the caller's apartment.
  virtual HRESULT GetServer(bool runtime, MossgraveServer* out) = 0;

 protected:
  ~MossgraveSource() = default;
};

}  // namespace zyl::redundancy
