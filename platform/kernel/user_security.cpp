/*
 * Writes the uids as an access list in SDDL text, has that parsed into a descriptor, and wraps it
 * in the attributes that get() hands out. On failure m_descriptor stays null and m_error holds the
 * reason; the destructor frees the parsed descriptor.
 */
#include "platform/kernel/user_security.h"

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/base/memory.h"

namespace zyl::platform {

UsersOnlySecurity::UsersOnlySecurity(std::initializer_list<uid_t> users) {
  std::vector<uid_t> listed;
  // Users {0, 1000, 0} give D:P(A;;GA;;;S-1-22-1-0)(A;;GA;;;S-1-22-1-1000).
  std::string sddl = "D:P";
  for (uid_t user : users) {
    bool seen = false;
    for (uid_t other : listed) seen = seen || other == user;
    if (seen) continue;
    listed.push_back(user);
    sddl += "(A;;GA;;;S-1-22-1-" + std::to_string(user) + ")";
  }
  if (listed.empty()) {
    m_error = ERROR_INVALID_PARAMETER;
    return;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    m_error = GetLastError();
    // Keeps error() nonzero whenever get() returns null.
    if (m_error == ERROR_SUCCESS) m_error = ERROR_INVALID_SECURITY_DESCR;
    return;
  }
  m_descriptor = descriptor;
  m_attributes.nLength = sizeof m_attributes;
  m_attributes.lpSecurityDescriptor = m_descriptor;
  m_attributes.bInheritHandle = FALSE;
}

UsersOnlySecurity::~UsersOnlySecurity() {
  if (m_descriptor) LocalFree(m_descriptor);
}

}  // namespace zyl::platform
