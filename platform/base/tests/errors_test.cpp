/*
 * Checks the per-thread last error and the mappings into it from errno and into HRESULT from Win32
 * codes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/base/errors.h"

TEST(LastErrorTest, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value other than ERROR_SUCCESS, so the 0 seen later must come from the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(HResultFromWin32Test, WrapsPositiveCodesAndKeepsZeroAndHResults) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  // The code is 1722, or 0x6BA, which goes into the low 16 bits below 0x80070000.
  EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)), 0x800706BAu);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  // E_FAIL is negative as a signed number, so it counts as an HRESULT already and is not wrapped
  // again.
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);
}

TEST(ErrnoMappingTest, CommonConditions) {
  struct Case { int err; DWORD win32; } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED}, {EEXIST, ERROR_ALREADY_EXISTS},
      {EINVAL, ERROR_INVALID_PARAMETER}, {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EPIPE, ERROR_BROKEN_PIPE},
  };
  for (auto c : cases) EXPECT_EQ(zyl::platform::ErrorFromErrno(c.err), c.win32) << c.err;
  errno = ENOENT;
  EXPECT_EQ(zyl::platform::SetLastErrorFromErrno(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
