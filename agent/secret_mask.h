// The one redaction step for telegram and request texts that go into a
// trace line or the event log: the content of every NewPSK element (the
// pass phrase of the discovery security) becomes "*". Element names are
// compared without regard to case; an element left open masks the rest of
// the text.
#pragma once

#include <string>
#include <string_view>

namespace zyl::agent {

std::u16string MaskSecrets(std::u16string_view text);

}  // namespace zyl::agent
