/*
 * Cuts the name in place, noting where each ended part begins: "PC:T:N" gives starts 0 and 3.
 */
#include "agent/fq_name.h"

namespace zyl::agent {

void CFQName::parse(const WCHAR* text) {
  m_text = text ? text : u"";
  m_parts = 0;
  size_t start = 0;
  while (m_parts < 3) {
    const size_t colon = m_text.find(u':', start);
    if (colon == std::u16string::npos) break;
    m_text[colon] = u'\0';
    m_start[m_parts++] = start;
    start = colon + 1;
  }
}

}  // namespace zyl::agent
