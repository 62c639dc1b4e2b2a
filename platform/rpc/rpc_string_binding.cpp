// String bindings: "[object@]protseq:address[endpoint,options]".
#include <cstring>

#include "platform/base/memory.h"
#include "platform/rpc/rpc.h"

namespace {

// A null argument counts as an empty string, so Compose treats an omitted part and an empty one
// alike.
std::u16string Str(const WCHAR* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// Copies the text and its terminator into malloc memory that passes to the caller. Empty text
// still gets one WCHAR, so a null result means the allocation failed.
RPC_WSTR Dup(const std::u16string& s) {
  auto* out = static_cast<WCHAR*>(std::malloc((s.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return out;
}

}  // namespace

RPC_STATUS RpcStringBindingComposeW(RPC_WSTR object_uuid, RPC_WSTR protseq,
                                    RPC_WSTR network_address, RPC_WSTR endpoint, RPC_WSTR options,
                                    RPC_WSTR* string_binding) {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  std::u16string text;
  if (!Str(object_uuid).empty()) text += Str(object_uuid) + u"@";
  text += Str(protseq) + u":" + Str(network_address);
  // Options without an endpoint still need the brackets and the comma: "opt" alone gives "[,opt]",
  // which Parse splits back into an empty endpoint and "opt".
  if (!Str(endpoint).empty() || !Str(options).empty()) {
    text += u"[" + Str(endpoint);
    if (!Str(options).empty()) text += u"," + Str(options);
    text += u"]";
  }
  *string_binding = Dup(text);
  return *string_binding == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

RPC_STATUS RpcStringBindingParseW(RPC_WSTR string_binding, RPC_WSTR* object_uuid, RPC_WSTR* protseq,
                                  RPC_WSTR* network_address, RPC_WSTR* endpoint,
                                  RPC_WSTR* options) {
  if (string_binding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  const std::u16string text(string_binding);
  std::u16string object, seq, address, ep, opt;
  size_t at = text.find(u'@');
  size_t colon = text.find(u':');
  if (colon == std::u16string::npos) return RPC_S_INVALID_STRING_BINDING;
  size_t start = 0;
  // An '@' behind the first colon is not an object separator; it stays in the text of the later
  // parts.
  if (at != std::u16string::npos && at < colon) {
    object = text.substr(0, at);
    start = at + 1;
  }
  seq = text.substr(start, colon - start);
  const size_t open = text.find(u'[', colon);
  if (open == std::u16string::npos) {
    address = text.substr(colon + 1);
  } else {
    if (text.back() != u']') return RPC_S_INVALID_STRING_BINDING;
    address = text.substr(colon + 1, open - colon - 1);
    // The 2 stands for both brackets: in "ncacn_ip_tcp:host[80,opt]" open is 17 and the size 25,
    // which leaves the 6 characters "80,opt".
    std::u16string inside = text.substr(open + 1, text.size() - open - 2);
    const size_t comma = inside.find(u',');
    ep = inside.substr(0, comma);
    if (comma != std::u16string::npos) opt = inside.substr(comma + 1);
  }
  // The last refusal comes before the first output is written, so a refused string leaves the
  // caller's pointers untouched.
  if (seq.empty()) return RPC_S_INVALID_STRING_BINDING;
  if (object_uuid) *object_uuid = Dup(object);
  if (protseq) *protseq = Dup(seq);
  if (network_address) *network_address = Dup(address);
  if (endpoint) *endpoint = Dup(ep);
  if (options) *options = Dup(opt);
  return RPC_S_OK;
}
