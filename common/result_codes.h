// The product's own result codes (facility 0, codes 0x85xx), the one place
// that gives them values. The providers (PAL_E_*), the access layers (CAL_E_*)
// and the central programs return them; where two layers named the same
// value, both names stand here as aliases of one definition, so a value has
// one meaning everywhere.
#pragma once

#include "platform/base/types.h"

// Connecting failed: the peer's name did not resolve or nobody answered.
inline constexpr HRESULT PAL_E_NAME_UNRESOLVED = static_cast<HRESULT>(0x80008500u);
inline constexpr HRESULT CAL_E_CONNECT = PAL_E_NAME_UNRESOLVED;

// The peer is not reachable or the connection is not (or no longer) up.
inline constexpr HRESULT PAL_E_NOT_REACHABLE = static_cast<HRESULT>(0x80008501u);
inline constexpr HRESULT CAL_E_NOTCONNECTED = PAL_E_NOT_REACHABLE;

// A provider refused an argument.
inline constexpr HRESULT PAL_E_INVALID_ARG = static_cast<HRESULT>(0x80008503u);

// A listener exists already (one per server provider or access layer).
inline constexpr HRESULT CAL_E_ALREADY_LISTENING = static_cast<HRESULT>(0x80008504u);

// A call got no answer in its time.
inline constexpr HRESULT CAL_E_TIMEOUT = static_cast<HRESULT>(0x80008505u);

// No provider is configured or loaded for the protocol.
inline constexpr HRESULT PAL_E_PROTOCOL_UNAVAILABLE = static_cast<HRESULT>(0x80008555u);

// PAL_ServerGetConnectionInfo's own "invalid argument" (not E_INVALIDARG).
inline constexpr HRESULT PAL_E_INFO_INVALID_ARG = static_cast<HRESULT>(0x80000057u);
