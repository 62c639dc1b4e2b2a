/*
 * Turns fatal signals into report files and filter calls. Report writing (g_armed) and the
 * exception filter (g_filter) share one set of signal handlers: either one installs OnCrash, and
 * the old dispositions return only when both are gone. Installation does the checks, the folder
 * scan and the string work that need the heap and leaves the results in fixed global buffers,
 * because a signal may interrupt a thread inside malloc. OnCrash then builds its text in Line
 * objects on the stack, creates the file, appends the backtrace, calls the filter and lets the
 * default action end the process.
 */
#include "platform/service/crash_handler.h"

#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/executable_path.h"
#include "platform/instance/instance.h"
#include "platform/kernel/mapping_guard.h"

namespace zyl::platform {
namespace {

// The index is shared with g_previous: g_previous[i] keeps the old action of kSignals[i].
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Prepared at installation; read by the handler only.
char g_folder[PATH_MAX];
char g_program[128];
char g_extension[16] = ".crash";
bool g_pid_in_name = true;
bool g_pid_label = false;
mode_t g_file_mode = 0640;
bool g_armed = false;               // reports are written
bool g_handlers_installed = false;  // our handlers own the signals
struct sigaction g_previous[kSignalCount];
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// Counts entries into OnCrash. The thread that finds 0 writes the report and calls the filter;
// later ones skip both.
std::atomic<int> g_reporting{0};
// The alternate stack of the installing thread. It is mapped on its own
// pages: a thread's alternate stack may be unmapped by the runtime when that
// thread ends (the sanitizers do so), which heap memory would not survive.
void* g_alt_stack = nullptr;
// Must hold the frame of OnCrash: four Line objects of a little over 4 KiB each with Linux's
// PATH_MAX of 4096, about 17 KiB, plus the backtrace and the filter.
constexpr size_t kAltStackSize = 64 * 1024;
// Reports of one program and second told apart by a number.
constexpr unsigned kMaxSameName = 99;

// Small async-signal-safe text builder.
class Line {
 public:
  // Text that does not fit is cut. The last byte of the buffer stays free for the terminator that
  // c_str() writes.
  void Add(const char* s) {
    while (*s != '\0' && used_ < sizeof buffer_ - 1) buffer_[used_++] = *s++;
  }
  // Digits come out lowest first and are copied back in reverse. The width pads with zeros but
  // never cuts: 7 with width 2 gives "07", 2024 with width 2 stays "2024". A 64-bit value has at
  // most 20 digits, so 24 places are enough.
  void AddNumber(unsigned long long v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) Add("0");
    while (n > 0 && used_ < sizeof buffer_ - 1) buffer_[used_++] = digits[--n];
  }
  void AddHex(unsigned long long v) {
    static const char kHex[] = "0123456789abcdef";
    Add("0x");
    char digits[20];
    int n = 0;
    do {
      digits[n++] = kHex[v & 15];
      v >>= 4;
    } while (v > 0);
    while (n > 0 && used_ < sizeof buffer_ - 1) buffer_[used_++] = digits[--n];
  }
  // Leaves used_ alone, so more text can be added afterwards and overwrites the terminator.
  const char* c_str() {
    buffer_[used_] = '\0';
    return buffer_;
  }
  size_t size() const { return used_; }
  // Goes on after a partial write. An error or a write of 0 bytes drops the rest, so a full disk
  // cannot keep the handler looping.
  void WriteTo(int fd) {
    size_t done = 0;
    while (done < used_) {
      ssize_t n = ::write(fd, buffer_ + done, used_ - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

 private:
  // A path fits whole: g_folder holds at most PATH_MAX - 1 characters, and slash, program, stamp,
  // pid, number and extension add fewer than 200.
  char buffer_[PATH_MAX + 256];
  size_t used_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// UTC calendar date from seconds since the epoch (no locale, no locks).
void CivilFromSeconds(long long t, int* y, unsigned* mo, unsigned* d, unsigned* h, unsigned* mi,
                      unsigned* s) {
  long long days = t / 86400;
  long long rem = t % 86400;
  // Division rounds toward zero, so times before 1970 are moved to the day below: t = -1 gives day
  // -1 and 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  *h = static_cast<unsigned>(rem / 3600);
  *mi = static_cast<unsigned>(rem % 3600 / 60);
  *s = static_cast<unsigned>(rem % 60);
  // Counts days from 1 March of year 0 instead of 1970. With years starting in March the leap day
  // is the last day of a year and needs no special case.
  days += 719468;
  // An era is 400 years or 146097 days. The subtraction makes negative day counts round down as
  // well.
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365, which leaves a year of 0 to 399 within the
  // era. For t = 0: days 719468, era 4, doe 135080, yoe 369, so the year starting in March is
  // 1969.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number with March as 0. Continuing t = 0: doy 306 gives mp 10 and day 1; mp 10 and 11
  // are January and February, which belong to the next calendar year, hence 1970-01-01.
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *mo = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(year + (*mo <= 2 ? 1 : 0));
}

EXCEPTION_RECORD RecordFromSignal(int sig, const siginfo_t* info) {
  // Zeroed first, so the flags, the nested record and the parameters not set below are 0.
  EXCEPTION_RECORD record{};
  void* address = info != nullptr ? info->si_addr : nullptr;
  int code = info != nullptr ? info->si_code : 0;
  record.ExceptionAddress = address;
  switch (sig) {
    case SIGSEGV:
      record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
      record.NumberParameters = 2;
      record.ExceptionInformation[0] = 0;  // read or write is not known
      record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(address);
      break;
    case SIGBUS:
      record.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
      record.NumberParameters = 2;
      record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(address);
      break;
    case SIGFPE:
      // Other codes, and a missing info (code 0), end up as EXCEPTION_FLT_INVALID_OPERATION.
      record.ExceptionCode = code == FPE_INTDIV   ? EXCEPTION_INT_DIVIDE_BY_ZERO
                             : code == FPE_INTOVF ? EXCEPTION_INT_OVERFLOW
                             : code == FPE_FLTDIV ? EXCEPTION_FLT_DIVIDE_BY_ZERO
                             : code == FPE_FLTOVF ? EXCEPTION_FLT_OVERFLOW
                                                  : EXCEPTION_FLT_INVALID_OPERATION;
      break;
    case SIGILL:
      record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    default:
      record.ExceptionCode = STATUS_FATAL_APP_EXIT;
      break;
  }
  return record;
}

void OnCrash(int sig, siginfo_t* info, void*) {
  // A shared file shortened under a guarded view is not a crash.
  if (zyl::platform::RepairSharedViewFault(info)) return;
  // fetch_add returns the old value, so of two threads crashing together exactly one sees 0.
  bool first = g_reporting.fetch_add(1) == 0;
  // Without g_armed the handler is here for the filter alone, and the name buffers are not used.
  if (first && g_armed) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int year;
    unsigned month, day, hour, minute, second;
    CivilFromSeconds(now.tv_sec, &year, &month, &day, &hour, &minute, &second);
    Line path;
    path.Add(g_folder);
    path.Add("/");
    path.Add(g_program);
    path.Add("_");
    path.AddNumber(static_cast<unsigned long long>(year), 4);
    path.AddNumber(month, 2);
    path.AddNumber(day, 2);
    path.Add("_");
    path.AddNumber(hour, 2);
    path.AddNumber(minute, 2);
    path.AddNumber(second, 2);
    if (g_pid_in_name) {
      path.Add(g_pid_label ? "_PID=" : "_");
      path.AddNumber(static_cast<unsigned long long>(::getpid()));
    }
    // A report of the same name (another crash within the same second)
    // is kept: this one takes the first free "_<n>" before the extension,
    // which sorts after the first name of that second.
    Line stem = path;
    path.Add(g_extension);
    // O_EXCL makes the test for an existing name and the creation one step, so two processes
    // cannot both get the same file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, g_file_mode);
    // Only a taken name is worth another try; any other error ends the loop at once. With n from 2
    // to 99, one name and second allows 99 reports.
    for (unsigned n = 2; fd < 0 && errno == EEXIST && n <= kMaxSameName; ++n) {
      path = stem;
      path.Add("_");
      path.AddNumber(n);
      path.Add(g_extension);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, g_file_mode);
    }
    if (fd >= 0) {
      Line head;
      head.Add("program: ");
      head.Add(g_program);
      head.Add("\nsignal: ");
      head.AddNumber(static_cast<unsigned long long>(sig));
      head.Add(" (");
      head.Add(SignalName(sig));
      head.Add(")\ncode: ");
      head.AddNumber(static_cast<unsigned long long>(info != nullptr ? info->si_code : 0));
      head.Add("\naddress: ");
      head.AddHex(reinterpret_cast<unsigned long long>(info != nullptr ? info->si_addr : nullptr));
      head.Add("\npid: ");
      head.AddNumber(static_cast<unsigned long long>(::getpid()));
      head.Add("\nthread: ");
      head.AddNumber(static_cast<unsigned long long>(::syscall(SYS_gettid)));
      head.Add("\ntime: ");
      head.AddNumber(static_cast<unsigned long long>(year), 4);
      head.Add("-");
      head.AddNumber(month, 2);
      head.Add("-");
      head.AddNumber(day, 2);
      head.Add("T");
      head.AddNumber(hour, 2);
      head.Add(":");
      head.AddNumber(minute, 2);
      head.Add(":");
      head.AddNumber(second, 2);
      head.Add("Z\nbacktrace:\n");
      // Written before the backtrace, so the signal and address are already in the file should
      // unwinding a damaged stack fault again.
      head.WriteTo(fd);
      void* frames[64];
      int count = backtrace(frames, 64);
      // Writes straight to the descriptor; backtrace_symbols would allocate its result with
      // malloc.
      backtrace_symbols_fd(frames, count, fd);
      ::close(fd);
    }
    Line note;
    note.Add("fatal ");
    note.Add(SignalName(sig));
    note.Add(", report: ");
    note.Add(path.c_str());
    note.Add("\n");
    note.WriteTo(2);
  }
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (first && filter != nullptr) {
    EXCEPTION_RECORD record = RecordFromSignal(sig, info);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // The system keeps the low 8 bits of the exit code: 0xC0000005 ends the process with status 5.
    if (filter(&pointers) == EXCEPTION_EXECUTE_HANDLER)
      ::_exit(static_cast<int>(record.ExceptionCode));
  }
  // Default action, then let the signal end the process: a fault returns to
  // the faulting instruction and hits it again, raise covers the rest.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

bool Writable(const std::string& dir, mode_t mode = 0770) {
  // Makes one level only: a missing parent fails here. An existing folder passes but keeps its
  // mode.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // EEXIST is also reported for a plain file of that name, so the type is checked.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::string ProgramDir() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  // "/opt/app/server" gives "/opt/app". An empty result sends CrashReportFolder to DumpDir().
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void TrimReports(const std::string& folder, const std::string& program,
                 const std::string& extension, unsigned keep) {
  if (keep == 0) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  std::string prefix = program + "_";
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // The length test comes first because the subtraction in the suffix comparison would wrap for
    // a name shorter than the extension.
    if (name.size() > prefix.size() + extension.size() &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      names.push_back(name);
  }
  ::closedir(dir);
  // Names carry date and time first: name order is age order.
  std::sort(names.begin(), names.end());
  // Also keeps the unsigned subtraction below from wrapping. With 5 names and keep 3, the first
  // two are deleted.
  if (names.size() <= keep) return;
  for (size_t i = 0; i < names.size() - keep; ++i) ::unlink((folder + "/" + names[i]).c_str());
}

void InstallSignalHandlers() {
  // A second pass would store OnCrash itself in g_previous, and the original actions would be
  // lost.
  if (g_handlers_installed) return;
  // The first backtrace() loads its unwinder, which allocates: do it now.
  void* warm[2];
  backtrace(warm, 2);
  struct sigaction action {};
  action.sa_sigaction = &OnCrash;
  // SA_ONSTACK matters only on a thread that has set an alternate stack; others run the handler on
  // their normal one.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  g_handlers_installed = true;
}

void RestoreSignalHandlers() {
  if (!g_handlers_installed) return;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_handlers_installed = false;
}

}  // namespace

std::string CrashReportFolder(const std::string& program_dir) {
  if (!program_dir.empty()) {
    // Asking for the folder can create it, since Writable makes a missing one.
    std::string beside = program_dir + "/dump";
    if (Writable(beside)) return beside;
  }
  return DumpDir();
}

bool InstallCrashHandler(const std::string& program_name, const CrashHandlerOptions& options) {
  if (g_armed) return true;
  std::string folder = options.folder.empty() ? CrashReportFolder(ProgramDir()) : options.folder;
  // The size limit leaves room for the terminator copied into g_folder.
  if (folder.empty() || folder.size() >= sizeof g_folder || !Writable(folder, options.folder_mode))
    return false;
  if (options.private_reports) {
    // An existing folder is narrowed too: reports hold memory contents.
    struct stat st {};
    // Ownership is checked before the mode is changed, since a privileged process could chmod
    // another user's folder.
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
        ::chmod(folder.c_str(), 0700) != 0)
      return false;
  }
  std::string extension = options.extension.empty() ? ".crash" : options.extension;
  if (extension.size() >= sizeof g_extension || extension.find('/') != std::string::npos)
    return false;
  std::string program = !options.base_name.empty() ? options.base_name
                        : program_name.empty()     ? "program"
                                                   : program_name;
  // A slash would point the name into another folder, and a line break would split the "program:"
  // line of the report.
  for (char& c : program) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // Cut before TrimReports runs, so its prefix equals the one OnCrash puts in file names.
  if (program.size() >= sizeof g_program) program.resize(sizeof g_program - 1);
  // The checks that can fail are done by now: a refused installation leaves these globals as they
  // were. OnCrash ignores them until g_armed is set.
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  std::memcpy(g_program, program.c_str(), program.size() + 1);
  std::memcpy(g_extension, extension.c_str(), extension.size() + 1);
  g_pid_in_name = options.pid_in_name;
  g_pid_label = options.pid_label;
  g_file_mode = options.private_reports ? 0600 : 0640;
  TrimReports(folder, program, extension, options.keep);

  // A stack overflow of the installing thread still gets a report.
  if (g_alt_stack == nullptr) {
    void* pages = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) {
      g_alt_stack = pages;
      stack_t stack{};
      stack.ss_sp = pages;
      stack.ss_size = kAltStackSize;
      ::sigaltstack(&stack, nullptr);
    }
  }
  g_reporting.store(0);
  // Set after the names are complete. If a filter already installed the handlers, this alone
  // switches reports on.
  g_armed = true;
  InstallSignalHandlers();
  return true;
}

void RemoveCrashHandler() {
  if (!g_armed) return;
  g_armed = false;
  // A filter that is still set needs OnCrash to be called, so the handlers stay for it.
  if (g_filter.load() == nullptr) RestoreSignalHandlers();
}

}  // namespace zyl::platform

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  using namespace zyl::platform;
  // Stored before the handlers go in, so the first signal they catch already finds the filter.
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  if (filter != nullptr) {
    InstallSignalHandlers();
  } else if (!g_armed) {
    RestoreSignalHandlers();
  }
  return previous;
}
