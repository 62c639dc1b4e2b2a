// Entry function of the PDU reader fuzz target.
//
// The first input byte picks the size of the pieces in which the rest is
// handed to the reader (as a response arrives in pieces); the rest is read as
// a response body, PDU after PDU, until the reader stops. For every PDU it
// accepts, the header check must hold, the entry walk must stay inside the
// body, and a PDU whose walk covers its body exactly must build again to the
// same bytes. Answers false when a property does not hold. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::http::fuzz {

bool PduReaderInput(const uint8_t* data, size_t size);

}  // namespace zyl::http::fuzz
