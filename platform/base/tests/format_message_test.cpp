/*
 * Checks message formatting from the system's texts and from strings given by the caller. Two
 * helpers wrap the wide call with a large buffer and turn a result of 0 into the text "<failed>",
 * so that the tables can compare plain strings. The tables cover the known codes, the insert
 * syntax and line wrapping. Later tests call the function directly, where the last error, the
 * buffer size, the argument array or the ownership of an allocated buffer matters.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/format_message.h"
#include "platform/base/memory.h"

namespace {

// Passes its variadic arguments on as a va_list pointer, which is the form taken without
// FORMAT_MESSAGE_ARGUMENT_ARRAY. The argument types must match the inserts in the text, since
// nothing checks them: "%1!d!" reads an int and a plain "%1" a wide string. The low byte of the
// flags is the line width, so a caller may pass 10 as flags to wrap at 10 columns. An empty
// message also returns 0 and would show as "<failed>".
std::u16string FromString(DWORD flags, const WCHAR* text, ...) {
  va_list ap;
  va_start(ap, text);
  WCHAR buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | flags, text, 0, 0, buffer, 512, &ap);
  va_end(ap);
  return n ? std::u16string(buffer, n) : u"<failed>";
}

// Looks up a system text without arguments. FORMAT_MESSAGE_IGNORE_INSERTS is needed because some
// texts hold inserts: the one for ERROR_BAD_EXE_FORMAT comes back with its "%1" in place, whereas
// expanding it with a null argument list would fail.
std::u16string System(DWORD code, DWORD extra_flags = 0) {
  WCHAR buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | extra_flags, nullptr, code,
                           0, buffer, 512, nullptr);
  return n ? std::u16string(buffer, n) : u"<failed>";
}

}  // namespace

// Win32 codes, socket codes and HRESULTs go through the same lookup. An HRESULT that wraps a Win32
// code finds the text of that code, so E_ACCESSDENIED and ERROR_ACCESS_DENIED read the same. The
// texts end with "\r\n", which callers that print them on a line of their own must allow for.
TEST(FormatMessageTest, SystemTextsTable) {
  struct Case {
    DWORD code;
    std::u16string text;
  } cases[] = {
      {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
      {static_cast<DWORD>(E_ACCESSDENIED), u"Access is denied.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)), u"The RPC server is unavailable.\r\n"},
      {static_cast<DWORD>(E_FAIL), u"Unspecified error\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), u"No such interface supported\r\n"},
      {static_cast<DWORD>(RPC_E_DISCONNECTED), u"The object invoked has disconnected from its clients.\r\n"},
      {static_cast<DWORD>(CO_E_CLASSSTRING), u"Invalid class string\r\n"},
      {WAIT_TIMEOUT, u"The wait operation timed out.\r\n"},
      {WSAECONNRESET, u"An existing connection was forcibly closed by the remote host.\r\n"},
      {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(System(c.code), c.text) << std::hex << c.code;
}

TEST(FormatMessageTest, EveryCodeOfErrorsHeaderHasText) {
  // The list is kept by hand: a code added to the header is covered once it is added here too. The
  // HRESULT constants are signed and negative when they mean failure, so a braced list of DWORD
  // needs the casts; without them the narrowing would not compile.
  const DWORD codes[] = {
      ERROR_INVALID_FUNCTION, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY, ERROR_BAD_ENVIRONMENT, ERROR_BAD_FORMAT, ERROR_INVALID_ACCESS, ERROR_INVALID_DATA,
      ERROR_OUTOFMEMORY, ERROR_INVALID_DRIVE, ERROR_NO_MORE_FILES, ERROR_WRITE_PROTECT, ERROR_NOT_READY, ERROR_CRC,
      ERROR_BAD_LENGTH, ERROR_SEEK, ERROR_WRITE_FAULT, ERROR_READ_FAULT, ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION,
      ERROR_LOCK_VIOLATION, ERROR_HANDLE_EOF, ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED, ERROR_BAD_NETPATH,
      ERROR_NETNAME_DELETED, ERROR_NETWORK_ACCESS_DENIED, ERROR_BAD_NET_NAME, ERROR_FILE_EXISTS, ERROR_CANNOT_MAKE,
      ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_OPEN_FAILED, ERROR_BUFFER_OVERFLOW, ERROR_DISK_FULL,
      ERROR_CALL_NOT_IMPLEMENTED, ERROR_SEM_TIMEOUT, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME,
      ERROR_INVALID_LEVEL, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_WAIT_NO_CHILDREN, ERROR_NEGATIVE_SEEK,
      ERROR_DIR_NOT_EMPTY, ERROR_DISCARDED, ERROR_NOT_LOCKED, ERROR_BUSY, ERROR_BAD_ARGUMENTS, ERROR_BAD_PATHNAME,
      ERROR_ALREADY_EXISTS, ERROR_ENVVAR_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_PIPE, ERROR_PIPE_BUSY,
      ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, WAIT_TIMEOUT, ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY,
      ERROR_NOT_OWNER, ERROR_TOO_MANY_POSTS, ERROR_PARTIAL_COPY, ERROR_MR_MID_NOT_FOUND, ERROR_INVALID_ADDRESS,
      ERROR_ARITHMETIC_OVERFLOW, ERROR_PIPE_CONNECTED, ERROR_PIPE_LISTENING, ERROR_OPERATION_ABORTED,
      ERROR_IO_INCOMPLETE, ERROR_IO_PENDING, ERROR_NOACCESS, ERROR_CANTOPEN, ERROR_CANTREAD, ERROR_CANTWRITE,
      ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED, ERROR_KEY_DELETED, ERROR_KEY_HAS_CHILDREN,
      ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DOES_NOT_EXIST,
      ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
      ERROR_PROCESS_ABORTED, ERROR_NO_UNICODE_TRANSLATION, ERROR_INVALID_FLAGS, ERROR_NOT_FOUND, ERROR_NO_MATCH,
      ERROR_CONNECTION_REFUSED, ERROR_GRACEFUL_DISCONNECT, ERROR_CONNECTION_ABORTED, ERROR_RETRY,
      ERROR_CONNECTION_INVALID, ERROR_CONNECTION_ACTIVE, ERROR_NETWORK_UNREACHABLE, ERROR_HOST_UNREACHABLE,
      ERROR_CANCELLED, ERROR_NOT_ALL_ASSIGNED, ERROR_PRIVILEGE_NOT_HELD, ERROR_INVALID_OWNER,
      ERROR_INVALID_PRIMARY_GROUP, ERROR_NO_SUCH_USER, ERROR_NO_SUCH_GROUP, ERROR_LOGON_FAILURE, ERROR_NONE_MAPPED,
      ERROR_INVALID_SID, ERROR_INVALID_ACL, ERROR_INVALID_SECURITY_DESCR, ERROR_BAD_IMPERSONATION_LEVEL,
      ERROR_CANT_OPEN_ANONYMOUS, ERROR_NO_TOKEN, ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_THREAD_ID,
      ERROR_TIMEOUT, ERROR_INVALID_DATATYPE, ERROR_DATATYPE_MISMATCH, ERROR_ALREADY_ASSIGNED,
      ERROR_ALREADY_INITIALIZED, ERROR_NO_SYSTEM_RESOURCES, ERROR_ABANDONED_WAIT_0, ERROR_UNKNOWN_PORT,
      ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_LANG_NOT_FOUND, RPC_S_INVALID_STRING_BINDING,
      RPC_S_WRONG_KIND_OF_BINDING, RPC_S_INVALID_BINDING, RPC_S_PROTSEQ_NOT_SUPPORTED, RPC_S_INVALID_RPC_PROTSEQ,
      RPC_S_INVALID_STRING_UUID, RPC_S_UUID_NO_ADDRESS, RPC_S_INVALID_ENDPOINT_FORMAT, RPC_S_INVALID_NET_ADDR,
      RPC_S_OUT_OF_RESOURCES, RPC_S_SERVER_UNAVAILABLE, RPC_S_SERVER_TOO_BUSY, RPC_S_CALL_FAILED,
      RPC_S_CALL_FAILED_DNE, RPC_S_PROTOCOL_ERROR, RPC_S_UNKNOWN_IF, RPC_S_CALL_CANCELLED, RPC_X_BAD_STUB_DATA,
      WSAEINTR, WSAEBADF, WSAEACCES, WSAEFAULT, WSAEINVAL, WSAEMFILE, WSAEWOULDBLOCK, WSAEINPROGRESS, WSAEALREADY,
      WSAENOTSOCK, WSAEDESTADDRREQ, WSAEMSGSIZE, WSAEPROTOTYPE, WSAENOPROTOOPT, WSAEPROTONOSUPPORT, WSAEOPNOTSUPP,
      WSAEAFNOSUPPORT, WSAEADDRINUSE, WSAEADDRNOTAVAIL, WSAENETDOWN, WSAENETUNREACH, WSAENETRESET,
      WSAECONNABORTED, WSAECONNRESET, WSAENOBUFS, WSAEISCONN, WSAENOTCONN, WSAESHUTDOWN, WSAETIMEDOUT,
      WSAECONNREFUSED, WSAEHOSTDOWN, WSAEHOSTUNREACH, WSANOTINITIALISED, WSAEDISCON, WSAHOST_NOT_FOUND,
      WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, ERROR_BADKEY, ERROR_UNSUPPORTED_TYPE, ERROR_BAD_EXE_FORMAT,
      ERROR_DLL_INIT_FAILED, ERROR_NOT_SAME_DEVICE, ERROR_MAPPED_ALIGNMENT, ERROR_UNKNOWN_REVISION,
      ERROR_ALLOTTED_SPACE_EXCEEDED, static_cast<DWORD>(TYPE_E_REGISTRYACCESS), WSAESOCKTNOSUPPORT, WSAEPFNOSUPPORT, WSAETOOMANYREFS, WSASYSNOTREADY,
      WSAVERNOTSUPPORTED, WSATYPE_NOT_FOUND,
      static_cast<DWORD>(E_UNEXPECTED), static_cast<DWORD>(E_NOTIMPL), static_cast<DWORD>(E_OUTOFMEMORY),
      static_cast<DWORD>(E_INVALIDARG), static_cast<DWORD>(E_NOINTERFACE), static_cast<DWORD>(E_POINTER),
      static_cast<DWORD>(E_HANDLE), static_cast<DWORD>(E_ABORT), static_cast<DWORD>(E_FAIL),
      static_cast<DWORD>(E_PENDING), static_cast<DWORD>(E_NOT_SET), static_cast<DWORD>(E_BOUNDS),
      static_cast<DWORD>(E_NOT_VALID_STATE), static_cast<DWORD>(CO_E_NOTINITIALIZED),
      static_cast<DWORD>(CO_E_ALREADYINITIALIZED), static_cast<DWORD>(CO_E_CLASSSTRING),
      static_cast<DWORD>(CO_E_APPNOTFOUND), static_cast<DWORD>(CO_E_DLLNOTFOUND), static_cast<DWORD>(CO_E_ERRORINDLL),
      static_cast<DWORD>(CO_E_WRONG_SERVER_IDENTITY), static_cast<DWORD>(CO_E_OBJNOTCONNECTED),
      static_cast<DWORD>(CO_E_SERVER_EXEC_FAILURE), static_cast<DWORD>(CO_E_NOT_SUPPORTED),
      static_cast<DWORD>(CO_E_SERVER_STOPPING), static_cast<DWORD>(CO_E_OBJISREG), static_cast<DWORD>(CO_E_OBJNOTREG),
      static_cast<DWORD>(RPC_E_CHANGED_MODE), static_cast<DWORD>(RPC_E_DISCONNECTED),
      static_cast<DWORD>(RPC_E_SERVERFAULT), static_cast<DWORD>(RPC_E_CALL_REJECTED),
      static_cast<DWORD>(RPC_E_CALL_CANCELED), static_cast<DWORD>(RPC_E_SERVERCALL_RETRYLATER),
      static_cast<DWORD>(RPC_E_SYS_CALL_FAILED), static_cast<DWORD>(RPC_E_WRONG_THREAD),
      static_cast<DWORD>(RPC_E_TIMEOUT), static_cast<DWORD>(RPC_E_RETRY), static_cast<DWORD>(RPC_E_INVALID_OBJECT),
      static_cast<DWORD>(RPC_E_CANTCALLOUT_ININPUTSYNCCALL), static_cast<DWORD>(REGDB_E_CLASSNOTREG),
      static_cast<DWORD>(REGDB_E_READREGDB), static_cast<DWORD>(REGDB_E_WRITEREGDB),
      static_cast<DWORD>(REGDB_E_IIDNOTREG), static_cast<DWORD>(CLASS_E_NOAGGREGATION),
      static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), static_cast<DWORD>(CONNECT_E_NOCONNECTION),
      static_cast<DWORD>(CONNECT_E_ADVISELIMIT), static_cast<DWORD>(CONNECT_E_CANNOTCONNECT),
      static_cast<DWORD>(MK_E_SYNTAX), static_cast<DWORD>(MK_E_UNAVAILABLE), static_cast<DWORD>(MK_E_NOOBJECT),
      static_cast<DWORD>(MK_E_NOTBINDABLE), static_cast<DWORD>(MK_S_MONIKERALREADYREGISTERED),
      static_cast<DWORD>(STG_E_INVALIDFUNCTION), static_cast<DWORD>(STG_E_MEDIUMFULL),
      static_cast<DWORD>(STG_E_READFAULT), static_cast<DWORD>(STG_E_INVALIDPOINTER),
      static_cast<DWORD>(DISP_E_UNKNOWNINTERFACE), static_cast<DWORD>(DISP_E_MEMBERNOTFOUND),
      static_cast<DWORD>(DISP_E_PARAMNOTFOUND), static_cast<DWORD>(DISP_E_TYPEMISMATCH),
      static_cast<DWORD>(DISP_E_UNKNOWNNAME), static_cast<DWORD>(DISP_E_NONAMEDARGS),
      static_cast<DWORD>(DISP_E_BADVARTYPE), static_cast<DWORD>(DISP_E_EXCEPTION), static_cast<DWORD>(DISP_E_OVERFLOW),
      static_cast<DWORD>(DISP_E_BADINDEX), static_cast<DWORD>(DISP_E_UNKNOWNLCID),
      static_cast<DWORD>(DISP_E_ARRAYISLOCKED), static_cast<DWORD>(DISP_E_BADPARAMCOUNT),
      static_cast<DWORD>(DISP_E_PARAMNOTOPTIONAL), static_cast<DWORD>(DISP_E_NOTACOLLECTION),
      static_cast<DWORD>(DISP_E_DIVBYZERO), static_cast<DWORD>(TYPE_E_BUFFERTOOSMALL),
      static_cast<DWORD>(TYPE_E_INVDATAREAD), static_cast<DWORD>(TYPE_E_UNSUPFORMAT),
      static_cast<DWORD>(TYPE_E_LIBNOTREGISTERED), static_cast<DWORD>(TYPE_E_ELEMENTNOTFOUND),
      static_cast<DWORD>(TYPE_E_AMBIGUOUSNAME), static_cast<DWORD>(TYPE_E_WRONGTYPEKIND),
      static_cast<DWORD>(TYPE_E_BADMODULEKIND), static_cast<DWORD>(TYPE_E_OUTOFBOUNDS),
      static_cast<DWORD>(TYPE_E_IOERROR), static_cast<DWORD>(TYPE_E_CANTLOADLIBRARY),
      static_cast<DWORD>(TYPE_E_DLLFUNCTIONNOTFOUND), static_cast<DWORD>(TYPE_E_TYPEMISMATCH),
  };
  // The expectations do not stop the loop, so one run reports all the codes without a text, in
  // hexadecimal.
  for (DWORD code : codes) {
    std::u16string text = System(code);
    EXPECT_NE(text, u"<failed>") << std::hex << code;
    // The size test keeps substr from starting before the text: a text shorter than two characters
    // is compared whole and fails, instead of wrapping the subtraction to a huge position and
    // throwing.
    EXPECT_EQ(text.substr(text.size() >= 2 ? text.size() - 2 : 0), u"\r\n") << std::hex << code;
  }
}

// An unknown code gives 0 and leaves the buffer's user without a text, so callers need a fallback
// of their own. The two numbers differ in the top bit, which covers both a plain code and one
// shaped like a failed HRESULT.
TEST(FormatMessageTest, UnknownCodeFails) {
  WCHAR buffer[64];
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345678, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80040205u, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // Asking for a module's messages fails with another error than an unknown code does, even though
  // 2 is ERROR_FILE_NOT_FOUND and has a system text. The lookup does not fall back to the system
  // table unless FORMAT_MESSAGE_FROM_SYSTEM is given too.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 2, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// The actual texts are built while the table is initialised, so the loop below just compares.
// Numbers choose the argument and not the order of reading: "%2 %1" with "a" and "b" gives "b a",
// and "%1-%1" uses one argument twice. A number may have two digits, so "%10" is the tenth
// argument and not the first followed by "0". A '*' takes its width from the argument list before
// the value: 5 and 42 give three spaces and "42".
TEST(FormatMessageTest, InsertsTable) {
  // The wrapping rows work as follows. At width 10, "aaa bbb" has 7 characters and adding " ccc"
  // would make 11, so the line breaks there; the word of 12 letters is longer than a line and
  // stays whole on its own. With the mask, a line break in the source turns into a space while
  // "%n" still breaks. "%0" ends the message at once, so the "def" behind it is dropped.
  struct Case {
    const char* name;
    std::u16string actual;
    std::u16string expected;
  } cases[] = {
      {"default !s!", FromString(0, u"Hello %1!", u"world"), u"Hello world!"},
      {"order by number", FromString(0, u"%2 %1", u"a", u"b"), u"b a"},
      {"repeated insert", FromString(0, u"%1-%1", u"x"), u"x-x"},
      {"!d!", FromString(0, u"%1!d! items", 42), u"42 items"},
      {"!08X!", FromString(0, u"0x%1!08X!", 0xBEEF), u"0x0000BEEF"},
      {"!S! narrow", FromString(0, u"%1!S!", "narrow"), u"narrow"},
      {"!*d! width from next insert", FromString(0, u"[%1!*d!]", 5, 42), u"[   42]"},
      {"%n hard break", FromString(0, u"a%nb"), u"a\r\nb"},
      {"%0 ends without break", FromString(0, u"abc%0def"), u"abc"},
      {"escapes", FromString(0, u"100%% %. %! %t|"), u"100% . ! \t|"},
      {"two-digit insert", FromString(0, u"%10", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"), u"ten"},
      {"ignore inserts", FromString(FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 and %2!d!"), u"%1 and %2!d!"},
      {"max width mask joins lines", FromString(FORMAT_MESSAGE_MAX_WIDTH_MASK, u"one\r\ntwo%nthree"),
       u"one two\r\nthree"},
      {"wrap at 10", FromString(10, u"aaa bbb ccc dddddddddddd e"), u"aaa bbb\r\nccc\r\ndddddddddddd\r\ne"},
  };
  // The row name is printed on failure, as the texts alone do not tell which rule broke.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(FormatMessageTest, ArgumentArray) {
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the arguments are pointer-sized slots, so a string goes in
  // as its address and a number as its value. The array is passed through the va_list parameter by
  // a cast, and the flag alone tells the function how to read it. Without the flag the same
  // pointer would be taken for a real va_list.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"file.txt"), 7};
  WCHAR buffer[64];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1 (%2!u!)", 0, 0, buffer,
                           64, reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::u16string(buffer, n), u"file.txt (7)");
  // The text has an insert, no arguments are given and inserts are not ignored, so the call is
  // refused instead of reading through the null pointer.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"%1", 0, 0, buffer, 64, nullptr), 0u)
      << "inserts without arguments";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FormatMessageTest, AllocateBufferAndSizes) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter is the address of a pointer that the
  // function fills in, hence the cast. The size of 0 is then a minimum to allocate and not a
  // limit.
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"Access is denied.\r\n");
  // The block must hold the terminator as well, which the returned length leaves out.
  EXPECT_GE(LocalSize(text), (n + 1) * sizeof(WCHAR));
  // The caller owns the block and must release it with LocalFree, which returns null on success.
  EXPECT_EQ(LocalFree(text), nullptr);

  WCHAR small[10];
  // "Access is denied." has 17 characters and the line break adds 2, so the message needs 19 and a
  // terminator. Ten are too few, and the call fails instead of cutting the text. The buffer of 20
  // below is the smallest that works, and its result of 19 does not count the terminator.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR exact[20];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, exact, 20, nullptr), 19u);

  char narrow[64];
  // The width mask also applies to the break at the end of a system text, so the message ends in a
  // space and not in "\r\n".
  DWORD m = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, ERROR_FILE_NOT_FOUND,
                           0, narrow, 64, nullptr);
  EXPECT_EQ(std::string(narrow, m), "The system cannot find the file specified. ");
  // In the narrow form a plain "%1" means a char string, so the slot holds a narrow address here,
  // unlike the wide test above.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("x")};
  m = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "<%1>", 0, 0, narrow, 64,
                     reinterpret_cast<va_list*>(args));
  EXPECT_EQ(std::string(narrow, m), "<x>");
}
