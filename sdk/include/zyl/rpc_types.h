/* The records that the RPC libraries (zyl/rpc_client.h, zyl/rpc_server.h)
 * hand to an application's handler procedures and take back from it. Their
 * layout is fixed (packed where marked): applications read them by offset.
 *
 * Ownership: the layer that builds a HandlerRecord owns every block its
 * holders point to; the handler may change the caller header in place and,
 * for a message that awaits an answer (ResultHolder not null), stores in
 * *ResultHolder the address of a ResultBlock it allocated, with its Data,
 * with the memory functions given to the library; the layer sends and then
 * frees both. Records live on the stack of the thread that calls the
 * handler. */
#ifndef ZYL_SDK_RPC_TYPES_H
#define ZYL_SDK_RPC_TYPES_H

#include <zyl/win32.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZYL_RPC_TYPES_DEFINED

/* The 20-byte header every message carries: three application words, one
 * application byte, and the result that an answer reports. */
typedef struct CallerHeader {
  uint32_t Application0;
  uint32_t Application1;
  uint32_t Application2;
  uint8_t Application3;
  uint8_t Padding[3]; /* content undefined */
  int32_t Result;
} CallerHeader;

/* A length and the address of the bytes (16 bytes). */
typedef struct ResultBlock {
  uint32_t Length;
  BYTE* Data;
} ResultBlock;

#pragma pack(push, 1)
/* 34 bytes: kind at 0, then four pointer-sized fields at 2, 10, 18, 26. */
typedef struct HandlerRecord {
  uint16_t Kind;                /* CS_ below */
  CallerHeader** HeaderHolder;  /* the message's header, or null */
  ResultBlock** ResultHolder;   /* takes the answer; null when none is awaited */
  ResultBlock* DataHolder;      /* the message's body, or null when empty */
  ULONG_PTR Context;            /* given when the handler was registered */
} HandlerRecord;
#pragma pack(pop)

/* Kinds: 1 and 2 reach both sides, 3 and 5 only the server, 4 and 6 only
 * the client; kinds 1 to 4 carry no holders. */
#define CS_CONNECT 1
#define CS_DISCONNECT 2
#define CS_S_CLIENT_RUNDOWN 3
#define CS_C_SERVER_RUNDOWN 4
#define CS_S_DATA 5
#define CS_C_DATA 6

#endif /* ZYL_RPC_TYPES_DEFINED */

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_RPC_TYPES_H */
