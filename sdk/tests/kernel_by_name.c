/* Binds the platform's error, handle, event, wait and thread functions by
 * their names, as a program in any language can, and uses them: a thread
 * started with CreateThread waits for an event that this thread sets and
 * answers with another; failed calls leave their reason in GetLastError,
 * which each thread has for itself.
 *
 *   sdk_kernel_by_name LIBRARY-DIRECTORY
 *
 * Says one line per step; ends with 0 when every step gave what the
 * installed header promises, else with the number of failed steps. */
#include <dlfcn.h>
#include <stdio.h>

#include <zyl/win32.h>

typedef DWORD (*GetLastErrorFunction)(void);
typedef void (*SetLastErrorFunction)(DWORD error);
typedef BOOL (*CloseHandleFunction)(HANDLE handle);
typedef DWORD (*FormatMessageAFunction)(DWORD flags, const void* source, DWORD message_id,
                                        DWORD language_id, char* buffer, DWORD size,
                                        va_list* arguments);
typedef HANDLE (*CreateEventWFunction)(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                                       BOOL initial_state, const WCHAR* name);
typedef BOOL (*SetEventFunction)(HANDLE event);
typedef DWORD (*WaitForSingleObjectFunction)(HANDLE handle, DWORD milliseconds);
typedef DWORD (*WaitForMultipleObjectsFunction)(DWORD count, const HANDLE* handles, BOOL wait_all,
                                                DWORD milliseconds);
typedef HANDLE (*CreateThreadFunction)(SECURITY_ATTRIBUTES* security, SIZE_T stack_size,
                                       LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                       DWORD creation_flags, DWORD* thread_id);
typedef BOOL (*GetExitCodeThreadFunction)(HANDLE thread, DWORD* exit_code);

/* Every wait of this program is bounded. */
#define WAIT_MS 10000u

static struct {
  GetLastErrorFunction GetLastError;
  SetLastErrorFunction SetLastError;
  CloseHandleFunction CloseHandle;
  FormatMessageAFunction FormatMessageA;
  CreateEventWFunction CreateEventW;
  SetEventFunction SetEvent;
  WaitForSingleObjectFunction WaitForSingleObject;
  WaitForMultipleObjectsFunction WaitForMultipleObjects;
  CreateThreadFunction CreateThread;
  GetExitCodeThreadFunction GetExitCodeThread;
} api;

static int failures = 0;

static void Step(const char* what, unsigned long got, unsigned long expected) {
  printf("%s %lu\n", what, got);
  if (got != expected) {
    fprintf(stderr, "sdk_kernel_by_name: %s gave %lu, expected %lu\n", what, got, expected);
    ++failures;
  }
}

static void* Bind(void* library, const char* name) {
  void* function = dlsym(library, name);
  if (function == NULL) fprintf(stderr, "sdk_kernel_by_name: %s is not exported\n", name);
  return function;
}

struct Exchange {
  HANDLE request;
  HANDLE reply;
  DWORD worker_error; /* the worker's last error before it answers */
};

/* Waits for the request, answers, and ends with 7. Its last error is its
 * own: set here, it is not the main thread's. */
static DWORD Worker(LPVOID parameter) {
  struct Exchange* exchange = (struct Exchange*)parameter;
  api.SetLastError(ERROR_NOT_OWNER);
  if (api.WaitForSingleObject(exchange->request, WAIT_MS) != WAIT_OBJECT_0) return 1;
  exchange->worker_error = api.GetLastError();
  if (!api.SetEvent(exchange->reply)) return 2;
  return 7;
}

static void* Open(const char* directory, const char* file) {
  char path[4096];
  void* library;
  snprintf(path, sizeof path, "%s/%s", directory, file);
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) fprintf(stderr, "sdk_kernel_by_name: %s\n", dlerror());
  return library;
}

int main(int argc, char** argv) {
  void* base;
  void* kernel;
  void* thread;
  struct Exchange exchange = {NULL, NULL, 0};
  HANDLE worker;
  HANDLE none[1] = {NULL};
  DWORD worker_id = 0, exit_code = 0;
  char text[256] = "";
  if (argc != 2) {
    fprintf(stderr, "usage: sdk_kernel_by_name LIBRARY-DIRECTORY\n");
    return 100;
  }
  base = Open(argv[1], "libzylplat_base.so");
  kernel = Open(argv[1], "libzylplat_kernel.so");
  thread = Open(argv[1], "libzylplat_thread.so");
  if (base == NULL || kernel == NULL || thread == NULL) return 101;
  api.GetLastError = (GetLastErrorFunction)Bind(base, "GetLastError");
  api.SetLastError = (SetLastErrorFunction)Bind(base, "SetLastError");
  api.CloseHandle = (CloseHandleFunction)Bind(base, "CloseHandle");
  api.FormatMessageA = (FormatMessageAFunction)Bind(base, "FormatMessageA");
  api.CreateEventW = (CreateEventWFunction)Bind(kernel, "CreateEventW");
  api.SetEvent = (SetEventFunction)Bind(kernel, "SetEvent");
  api.WaitForSingleObject = (WaitForSingleObjectFunction)Bind(kernel, "WaitForSingleObject");
  api.WaitForMultipleObjects =
      (WaitForMultipleObjectsFunction)Bind(kernel, "WaitForMultipleObjects");
  api.CreateThread = (CreateThreadFunction)Bind(thread, "CreateThread");
  api.GetExitCodeThread = (GetExitCodeThreadFunction)Bind(thread, "GetExitCodeThread");
  if (!api.GetLastError || !api.SetLastError || !api.CloseHandle || !api.FormatMessageA ||
      !api.CreateEventW || !api.SetEvent || !api.WaitForSingleObject ||
      !api.WaitForMultipleObjects || !api.CreateThread || !api.GetExitCodeThread)
    return 102;

  /* Two auto-reset events between this thread and the worker. */
  exchange.request = api.CreateEventW(NULL, FALSE, FALSE, NULL);
  exchange.reply = api.CreateEventW(NULL, FALSE, FALSE, NULL);
  if (exchange.request == NULL || exchange.reply == NULL) return 103;
  worker = api.CreateThread(NULL, 0, Worker, &exchange, 0, &worker_id);
  if (worker == NULL) return 104;
  Step("worker-id-given", worker_id != 0, 1);
  Step("reply-before-request", api.WaitForSingleObject(exchange.reply, 0), WAIT_TIMEOUT);
  api.SetLastError(ERROR_SUCCESS);
  Step("set-request", (unsigned long)api.SetEvent(exchange.request), TRUE);
  Step("reply", api.WaitForSingleObject(exchange.reply, WAIT_MS), WAIT_OBJECT_0);
  Step("worker-end", api.WaitForSingleObject(worker, WAIT_MS), WAIT_OBJECT_0);
  Step("worker-exit-code",
       api.GetExitCodeThread(worker, &exit_code) ? (unsigned long)exit_code : 0ul, 7);
  Step("worker-last-error", exchange.worker_error, ERROR_NOT_OWNER);
  Step("own-last-error", api.GetLastError(), ERROR_SUCCESS);
  /* An auto-reset event was consumed by the wait that it released. */
  Step("reply-consumed", api.WaitForSingleObject(exchange.reply, 0), WAIT_TIMEOUT);

  /* Failures say why. */
  Step("close-worker", (unsigned long)api.CloseHandle(worker), TRUE);
  Step("close-worker-again", (unsigned long)api.CloseHandle(worker), FALSE);
  Step("close-error", api.GetLastError(), ERROR_INVALID_HANDLE);
  api.SetLastError(ERROR_SUCCESS);
  Step("set-closed-event", (unsigned long)api.SetEvent(worker), FALSE);
  Step("set-error", api.GetLastError(), ERROR_INVALID_HANDLE);
  Step("wait-for-none", api.WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
  Step("wait-error", api.GetLastError(), ERROR_INVALID_PARAMETER);
  Step("message-length",
       api.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                          ERROR_INVALID_HANDLE, 0, text, sizeof text, NULL) > 0,
       1);
  printf("message %s", text);

  api.CloseHandle(exchange.request);
  api.CloseHandle(exchange.reply);
  /* The platform's libraries stay loaded until the process ends. */
  return failures;
}
