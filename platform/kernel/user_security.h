// Security attributes for named objects that only some users may open: a
// protected access list that grants every right to each listed user and to
// nobody else (no group, no other users, no inherited entries). Two
// processes that exchange data through named objects use it so that a third
// user's process can neither open, pre-create nor signal them.
//
// Identity of a user: the Linux uid (S-1-22-1-uid); uid 0 is the local
// system. The creating user keeps its access as the owner of the object.
//
// Owner: the caller (a local object). Threads: any; no shared state.
#pragma once

#include <sys/types.h>

#include <initializer_list>

#include "platform/base/types.h"

namespace zyl::platform {

class UsersOnlySecurity {
 public:
  // Duplicate users are listed once.
  UsersOnlySecurity(std::initializer_list<uid_t> users);
  ~UsersOnlySecurity();
  UsersOnlySecurity(const UsersOnlySecurity&) = delete;
  UsersOnlySecurity& operator=(const UsersOnlySecurity&) = delete;

  // The attributes to pass to Create*; null when the descriptor could not be
  // built (error() tells why), so that the caller refuses instead of
  // creating an object with the defaults.
  SECURITY_ATTRIBUTES* get() { return m_descriptor ? &m_attributes : nullptr; }
  DWORD error() const { return m_error; }

 private:
  void* m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes{};
  DWORD m_error = 0;  // ERROR_SUCCESS
};

}  // namespace zyl::platform
