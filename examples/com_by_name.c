/* Binds the platform's COM functions by their names, as a program in any
 * language can: joins the multithreaded apartment twice (S_OK, then
 * S_FALSE) and leaves it twice.
 *
 *   com_by_name [library directory]   (default: the install's, from
 *                                      pkg-config at build time)
 * Says "CoInitializeEx <result>" for each call and "CoUninitialize". */
#include <dlfcn.h>
#include <stdio.h>

#include <zyl/win32.h>

typedef HRESULT (*CoInitializeExFunction)(LPVOID reserved, DWORD flags);
typedef void (*CoUninitializeFunction)(void);

int main(int argc, char** argv) {
  char path[4096];
  void* library;
  CoInitializeExFunction initialize;
  CoUninitializeFunction uninitialize;
  HRESULT first, second;
  snprintf(path, sizeof path, "%s/libzylplat_apartment.so", argc > 1 ? argv[1] : ZYL_LIBDIR);
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "com_by_name: %s\n", dlerror());
    return 2;
  }
  initialize = (CoInitializeExFunction)dlsym(library, "CoInitializeEx");
  uninitialize = (CoUninitializeFunction)dlsym(library, "CoUninitialize");
  if (initialize == NULL || uninitialize == NULL) {
    fprintf(stderr, "com_by_name: not exported by its name\n");
    return 3;
  }
  first = initialize(NULL, COINIT_MULTITHREADED);
  printf("CoInitializeEx %08X\n", (unsigned)first);
  second = initialize(NULL, COINIT_MULTITHREADED);
  printf("CoInitializeEx %08X\n", (unsigned)second);
  if (SUCCEEDED(second)) uninitialize();
  if (SUCCEEDED(first)) uninitialize();
  printf("CoUninitialize\n");
  /* The platform's libraries stay loaded until the process ends. */
  return first == S_OK && second == S_FALSE ? 0 : 1;
}
