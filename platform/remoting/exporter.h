// The object exporter of this process: its listening socket, the objects
// exported to other processes with the references each process holds, the
// connections to other exporters, and the proxies of their objects.
// See remoting.h for the behaviour; this header is the part the local-server
// activation uses.
//
// Threads: any. One mutex guards the export, connection and proxy tables;
// it is never held while a call runs or an object is released.
#pragma once

#include <string>

#include "platform/base/unknown.h"

namespace zyl::platform::remoting {

// Makes the listening socket when there is none; gives its path.
HRESULT EnsureListening(std::string* endpoint);

// Asks the exporter at `endpoint` for a new object of `clsid` (a class it
// offers for CLSCTX_LOCAL_SERVER), or with `class_object` for the class
// object, and gives interface `iid` of it.
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when nothing answers there.
HRESULT CreateRemote(const std::string& endpoint, REFCLSID clsid, REFIID iid, void** out,
                     bool class_object = false);

// Makes CoMarshalInterface(MSHCTX_LOCAL) write references other processes
// can unmarshal (marshal.h's ProcessMarshalHooks): the data names this
// process's exporter, the object and a marshal-data entry. The entry holds
// one reference of the object until it is used up (MSHLFLAGS_NORMAL, by one
// CoUnmarshalInterface in any process) or released (CoReleaseMarshalData;
// TABLESTRONG and TABLEWEAK entries serve any number of unmarshals until
// then).
void InstallMarshalHooks();

}  // namespace zyl::platform::remoting
