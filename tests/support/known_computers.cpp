/*
 * Writes entries through one writer per process, opened on the first call; the open's result is
 * kept, so failure is final.
 */
#include "tests/support/known_computers.h"

#include "agent/name_resolver_writer.h"
#include "platform/base/errors.h"

namespace zyl::test {

bool KnowComputer(const WCHAR* name, DWORD address) {
  static zyl::agent::CShmNameResolverWriter table;
  static const DWORD opened = table.open();
  if (opened != 0 && opened != ERROR_ALREADY_EXISTS) return false;
  return SUCCEEDED(table.setEntry(name, address));
}

}  // namespace zyl::test
