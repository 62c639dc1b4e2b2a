#include "transport/http/pdu/fuzz/pdu_fuzz_entry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/http/pdu/pdu_reader.h"

namespace zyl::http::fuzz {

namespace {

void* Alloc(DWORD size) { return std::malloc(size); }
void Free(void* p) { std::free(p); }

// Small enough that a lying header cannot make one input take long.
constexpr DWORD kFuzzMaxBody = 1u << 20;

}  // namespace

bool PduReaderInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const size_t piece = 1 + data[0] % 64;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  size_t offset = 0;
  CPduReader::Source source = [&](BYTE* into, DWORD count) -> long {
    size_t n = length - offset;
    if (n > piece) n = piece;
    if (n > count) n = count;
    std::memcpy(into, stream + offset, n);
    offset += n;
    return static_cast<long>(n);
  };
  CPduReader reader(&Alloc, &Free, kFuzzMaxBody);
  if (!reader.Prepare()) return false;
  for (;;) {
    const size_t start = offset;
    auto pdu = std::make_unique<CParameterStream>();
    const CPduReader::Result result = reader.ReadPdu(source, *pdu);
    if (result != CPduReader::Result::kComplete) {
      // Nothing beyond the input was claimed, and an end comes only at the end.
      if (offset > length) return false;
      if (result == CPduReader::Result::kEnd && offset != length) return false;
      return true;
    }
    if (!pdu->CheckHeaderCrc()) return false;
    const DWORD body_length = pdu->GetBodyLength();
    if (pdu->GetTotalLength() != body_length + HttpPdu::kHeaderSize) return false;
    if (offset - start != pdu->GetTotalLength()) return false;
    std::vector<std::vector<BYTE>> entries;
    BYTE* body = pdu->GetBody();
    if (body == nullptr) return false;
    uint64_t covered = 0;
    const bool whole = HttpPdu::WalkEntries(body, body_length, pdu->GetMessageCount(),
                                            [&](const BYTE* entry, DWORD entry_length) {
                                              if (entry < body || entry + entry_length > body + body_length)
                                                return false;
                                              covered += 4 + static_cast<uint64_t>(entry_length);
                                              entries.emplace_back(entry, entry + entry_length);
                                              return true;
                                            });
    pdu->ReleaseBody();
    if (covered > body_length) return false;
    if (whole && covered == body_length) {
      // Headers with reserved bytes set do not build again byte for byte.
      const BYTE* header = pdu->GetHeader(false);
      if (HttpPdu::LoadU32(header) == 0 && HttpPdu::LoadU32(header + 8) == 0) {
        CParameterStream again;
        again.SetCode(pdu->GetCode());
        again.SetResult(pdu->GetResult());
        for (const auto& e : entries)
          if (again.AddMessage(static_cast<DWORD>(e.size()), e.data()) != S_OK) return false;
        again.StampHeaderCrc();
        if (again.GetTotalLength() != pdu->GetTotalLength()) return false;
        if (std::memcmp(again.GetHeader(false), stream + start, again.GetTotalLength()) != 0) return false;
      }
    }
  }
}

}  // namespace zyl::http::fuzz
