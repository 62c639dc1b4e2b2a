// The lifetime of a local server that COM activation started: such a
// process (its last argument "-Embedding" or "/Embedding", as activation
// starts it) ends when no other process has been connected to its exporter
// for kClientlessBound — its clients released what they held, died, or never
// came after starting it — or when its instance's directory is gone.
// Ending runs the handler of activation.h's SetLocalServerEndHandler; a
// program that set none gets SIGTERM.
//
// Threads: any; one watcher thread per process, started with the first
// published class.
#pragma once

#include <chrono>

namespace zyl::platform::remoting {

inline constexpr std::chrono::seconds kClientlessBound{10};

// The exporter took a connection that another process opened (`opened`),
// or such a connection ended.
void NoteClientConnection(bool opened);

// This process offers classes to others now: starts the watch once when
// activation started it.
void WatchActivatedServer();

// The exporter has handed another process a reference that holds this
// process's server: an object made for its activation, one made by the
// IClassFactory::CreateInstance it called, or its LockServer(TRUE). Runs
// the listener of remoting.h's SetClientServedListener.
void NoteClientServed();

}  // namespace zyl::platform::remoting
