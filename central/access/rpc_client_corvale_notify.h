// ICorvaleNotify: the notify sink through which the central communication
// client tells an application's connection object its ids, the outcome of
// the connect and the end of the connection, and asks for the connection's
// parameters. A dual interface: IUnknown, IDispatch, then these methods in
// this order. Implemented by CClientRPC; called early-bound only.
#pragma once

#include "platform/base/types.h"
#include "platform/base/unknown.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"

inline constexpr IID IID_ICorvaleNotify{
    0x121EF478, 0x9C4C, 0x4471, {0x8F, 0x5F, 0x32, 0x09, 0x34, 0x41, 0x13, 0x1B}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct ICorvaleNotify : public IDispatch {
  STDMETHOD(SetIDs)(uint16_t server_id, uint16_t client_id, uint16_t connect_id) PURE;
  STDMETHOD(GetIDs)(uint16_t* server_id, uint16_t* client_id, uint16_t* connect_id) PURE;
  STDMETHOD(OnConnect)(uint16_t connect_ok) PURE;
  STDMETHOD(OnDisconnect)() PURE;
  STDMETHOD(OnRundown)() PURE;
  STDMETHOD(SetConnectName)(BSTR name) PURE;
  STDMETHOD(GetConnectName)(BSTR* name) PURE;
  STDMETHOD(GetProtocolSequence)(BSTR* text) PURE;
  STDMETHOD(GetNetworkAddress)(BSTR* text) PURE;
  STDMETHOD(GetEndpoint)(BSTR* text) PURE;
  STDMETHOD(GetOptions)(BSTR* text) PURE;
  STDMETHOD(GetUuid)(BSTR* text) PURE;
  STDMETHOD(GetApplicationPID)(uint32_t* process_id) PURE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
