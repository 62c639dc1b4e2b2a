// Entry functions of the RPC transport's reader fuzz targets.
//
// Each takes one arbitrary input, drives a reader of the transport with it
// and checks the properties that must hold for any input; it returns false
// when one does not. The libFuzzer targets trap on false; the corpus replay
// test of the normal test suite feeds the checked-in seed inputs through the
// same functions. The entry functions supply the interface's managers and
// its stream allocator (which counts the blocks it has handed out), so they
// are linked with the interface's stubs and without a provider. One thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rpcpal::fuzz {

// First byte: what reads the rest. 0-6: the server stub of that procedure
// with the rest as its in parameters; 7-10: the client's stub of callback
// (first byte - 7); 11: the reader of a byte stream call's answer. Every
// pointer a manager gets must lie inside the input; every answer a stub
// writes must read back; no stream block may be left allocated.
bool StubArgumentsInput(const uint8_t* data, size_t size);

// The input as a telegram to be split into the older form and rebuilt, and
// as an older-form header (20 bytes) and byte stream (the rest) to be
// rebuilt into a telegram and split again; every field must survive.
bool TelegramFormsInput(const uint8_t* data, size_t size);

// Stream blocks allocated by the interface's allocator and not yet freed.
long LiveStreamBlocks();

}  // namespace rpcpal::fuzz
