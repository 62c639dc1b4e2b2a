/* A server application of the server access layer: offers the service
 * `service` to clients on this and other computers and answers each call
 * with "echo: " followed by the call's bytes.
 *
 *   cal_example_server <service UUID, 36 characters without braces>
 *
 * Says "listening <result>" once it listens. On standard input: "relisten"
 * stops and starts the listen again (after the central communication
 * server Harbek of this computer restarted, a service must listen again to
 * reach other computers); the end of input ends the program. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zyl/cal_server.h>

#include "example_text.h"

static void* Allocate(uint32_t size) { return malloc(size == 0 ? 1 : size); }
static void Release(void* block) { free(block); }

/* Runs on threads of the layer. */
static HRESULT OnEvent(uint32_t listen_id, uint16_t client_id, uint16_t event, uint64_t context,
                       uint64_t reserved, void* data, uint32_t length, void** answer_data,
                       uint32_t* answer_length) {
  static const char kPrefix[] = "echo: ";
  char* answer;
  (void)listen_id;
  (void)context;
  (void)reserved;
  switch (event) {
    case CAL_SERVER_EVENT_CONNECT:
      printf("client %u connected\n", client_id);
      fflush(stdout);
      return S_OK; /* a failure would refuse the client */
    case CAL_SERVER_EVENT_DISCONNECT:
    case CAL_SERVER_EVENT_RUNDOWN:
      printf("client %u gone\n", client_id);
      fflush(stdout);
      return S_OK;
    case CAL_SERVER_EVENT_DATA:
      break;
    default:
      return S_OK;
  }
  /* A message that expects no answer has no answer cells. */
  if (answer_data == NULL || answer_length == NULL) return S_OK;
  /* The answer comes from the service's allocate function: the layer sends
   * it and then releases it through the service's free function. */
  answer = (char*)Allocate((uint32_t)(sizeof kPrefix - 1 + length));
  if (answer == NULL) return E_OUTOFMEMORY;
  memcpy(answer, kPrefix, sizeof kPrefix - 1);
  if (length > 0) memcpy(answer + sizeof kPrefix - 1, data, length);
  *answer_data = answer;
  *answer_length = (uint32_t)(sizeof kPrefix - 1 + length);
  return S_OK;
}

static HRESULT Listen(const WCHAR* service, uint64_t* listen_id) {
  /* Protocol flags 0: the computer's default listen mode. */
  HRESULT hr = CAL_StartListen(0, service, NULL, OnEvent, Allocate, Release, 0, listen_id);
  printf("listening %08X\n", (unsigned)hr);
  fflush(stdout);
  return hr;
}

int main(int argc, char** argv) {
  WCHAR service[40];
  uint64_t listen_id = CAL_NO_HANDLE;
  char line[64];
  HRESULT hr;
  if (argc != 2) {
    fprintf(stderr, "usage: cal_example_server <service UUID>\n");
    return 2;
  }
  ExampleWide(argv[1], service, sizeof service / sizeof service[0]);
  /* The listening thread is in COM: the service is installed at Harbek and
   * reaches clients on other computers. */
  hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    printf("listening %08X\n", (unsigned)hr);
    return 1;
  }
  hr = CAL_ServerInitialize();
  if (SUCCEEDED(hr)) hr = Listen(service, &listen_id);
  while (SUCCEEDED(hr) && fgets(line, sizeof line, stdin) != NULL) {
    if (strncmp(line, "relisten", 8) == 0) {
      CAL_StopListen(listen_id);
      hr = Listen(service, &listen_id);
    }
  }
  if (listen_id != CAL_NO_HANDLE) CAL_StopListen(listen_id);
  CAL_ServerUnInitialize();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}
