// Trace lines of the asynchronous read callbacks (internal): formatted into
// at most 1024 bytes and written to the debugger output framed with the
// calling thread's id, "\r\n>>> (id,0xid):text <<<\r\n". Any thread.
#pragma once

namespace venlow {

void TraceDebug(const char* format, ...);

}  // namespace venlow
