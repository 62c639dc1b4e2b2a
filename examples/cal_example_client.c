/* A client application of the client access layer: calls the service of
 * cal_example_server on a computer once and prints the answer.
 *
 *   cal_example_client <computer> <service UUID> <text>
 *
 * Says "answer <result> <answer text>"; the exit code is 0 when the call
 * succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zyl/cal_client.h>

#include "example_text.h"

static void* Allocate(uint32_t size) { return malloc(size == 0 ? 1 : size); }
static void Release(void* block) { free(block); }

/* Runs on threads of the layer; this client takes no messages. */
static HRESULT OnEvent(uint32_t handle, uint16_t event, uint64_t context, void* data,
                       uint32_t length, void* reserved1, void* reserved2) {
  (void)handle;
  (void)event;
  (void)context;
  (void)data;
  (void)length;
  (void)reserved1;
  (void)reserved2;
  return S_OK;
}

int main(int argc, char** argv) {
  WCHAR computer[64];
  WCHAR service[40];
  uint64_t handle = CAL_NO_HANDLE;
  void* answer = NULL;
  uint32_t answer_length = 0;
  HRESULT hr;
  if (argc != 4) {
    fprintf(stderr, "usage: cal_example_client <computer> <service UUID> <text>\n");
    return 2;
  }
  ExampleWide(argv[1], computer, sizeof computer / sizeof computer[0]);
  ExampleWide(argv[2], service, sizeof service / sizeof service[0]);
  hr = CAL_ClientInitialize();
  /* The computer's default protocol at the shipped configuration's port,
   * one attempt, waiting up to 20 s. */
  if (SUCCEEDED(hr))
    hr = CAL_Connect(computer, u"8910", service, u"cal_example_client", CAL_PROTOCOL_DEFAULT,
                     OnEvent, Allocate, Release, 0, 0, 20000, 0, &handle, 1);
  if (SUCCEEDED(hr))
    hr = CAL_ClientSendSync(handle, 0, argv[3], (uint32_t)strlen(argv[3]), &answer,
                            &answer_length, 0);
  /* The answer came from this connection's allocate function: ours. */
  printf("answer %08X %.*s\n", (unsigned)hr, (int)answer_length, answer ? (char*)answer : "");
  Release(answer);
  if (handle != CAL_NO_HANDLE) CAL_Disconnect(handle);
  CAL_ClientUnInitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}
