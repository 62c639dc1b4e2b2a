/*
 * Puts the two server interfaces, one for the runtime context and one for the CS context, behind
 * one set of calls. QueryMaster, ReleaseNotification and MarshalToStream each try the runtime
 * interface first, then the CS one, and answer E_FAIL when neither is held. An identifier from
 * QueryMaster has to go back through the same kind of interface that issued it. To use a server in
 * another apartment, one thread calls MarshalToStream and the other passes that stream to
 * FromStream.
 */
#include "redundancy/thistow/mossgrave_server.h"

#include "platform/apartment/marshal.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/thistow/thistow_trace.h"

namespace zyl::redundancy {

namespace {

// Owns a BSTR for one call; an empty text is a null string.
class CallString {
 public:
  // The text is copied with its length. An empty one becomes a null pointer, which SysFreeString
  // accepts, so the destructor needs no check.
  explicit CallString(const std::u16string& text)
      : bstr_(text.empty() ? nullptr
                           : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~CallString() { SysFreeString(bstr_); }
  // A copy would free the same BSTR twice.
  CallString(const CallString&) = delete;
  CallString& operator=(const CallString&) = delete;
  BSTR get() const { return bstr_; }

 private:
  BSTR bstr_;
};

}  // namespace

HRESULT MossgraveServer::QueryMaster(const std::u16string& host1, const std::u16string& host2,
                                     IRedundancyNotify* sink, LONG* id,
                                     const std::string& context) const {
  const std::string name1 = zyl::platform::Utf16ToUtf8Lossy(host1);
  // Both strings live until the method returns and so cover the whole server call.
  CallString pc1(host1), pc2(host2);
  HRESULT hr = E_FAIL;
  if (rt_) {
    ThistowTrace(context, "Thistow: QueryMaster2 for Host %s.\n", name1.c_str());
    CallString app(kRuntimeApplication);
    hr = rt_->QueryMaster2(pc1.get(), pc2.get(), app.get(), sink, id);
    // The identifier is read only after a success, since a failed call need not have written it.
    if (SUCCEEDED(hr))
      ThistowTrace(context, "Thistow: QueryMaster2 returned with hr = %d.( NotifyID = %X) \n", hr,
                   *id);
  } else if (cs_) {
    ThistowTrace(context, "Thistow: QueryMaster for Host %s.\n", name1.c_str());
    hr = cs_->QueryMaster(pc1.get(), pc2.get(), sink, id);
    if (SUCCEEDED(hr))
      ThistowTrace(context, "Thistow: QueryMaster returned with hr = %d.( NotifyID = %X) \n", hr,
                   *id);
  }
  return hr;
}

HRESULT MossgraveServer::ReleaseNotification(LONG id) const {
  if (rt_) return rt_->ReleaseNotification2(id);
  if (cs_) return cs_->ReleaseNotification(id);
  return E_FAIL;
}

HRESULT MossgraveServer::MarshalToStream(IStream** stream) const {
  if (rt_) return CoMarshalInterThreadInterfaceInStream(IID_IMossgrave2, rt_.get(), stream);
  if (cs_) return CoMarshalInterThreadInterfaceInStream(IID_IMossgrave, cs_.get(), stream);
  return E_FAIL;
}

// `runtime` has to name the same kind of interface that was marshaled, as it selects the interface
// identifier asked for. On failure `*out` keeps its old content, but the stream is used up either
// way and the caller must not release it again.
HRESULT MossgraveServer::FromStream(IStream* stream, bool runtime, MossgraveServer* out) {
  if (runtime) {
    zyl::com::ComPtr<IMossgrave2> rt;
    HRESULT hr = CoGetInterfaceAndReleaseStream(stream, IID_IMossgrave2, rt.out_void());
    if (SUCCEEDED(hr)) *out = MossgraveServer(std::move(rt));
    return hr;
  }
  zyl::com::ComPtr<IMossgrave> cs;
  HRESULT hr = CoGetInterfaceAndReleaseStream(stream, IID_IMossgrave, cs.out_void());
  if (SUCCEEDED(hr)) *out = MossgraveServer(std::move(cs));
  return hr;
}

}  // namespace zyl::redundancy
