// Serial (COM) ports: CreateFileW on "\\.\COMn", GetCommState/SetCommState,
// time-outs, modem lines, PurgeComm, comm events and overlapped
// ReadFile/WriteFile on the port handle (files area), CancelIo/CancelIoEx
// (platform/net/completion_port.h), GetOverlappedResult (named_pipe.h).
//
// Names: "\\.\COMn" and "COMn" (any case, n from 1 without leading zero) are
// COM ports. The device of "COMn" is the name of the value under HKLM
// "HARDWARE\DEVICEMAP\SERIALCOMM" whose data is "COMn" (as the system lists
// its serial ports): a terminal device path such as "/dev/ttyS0". A port that
// is not listed, or whose path is no character device of a terminal, gives
// ERROR_FILE_NOT_FOUND (nothing else is opened).
//
// A port handle is a kernel object (ObjectType::kFile) owning the terminal
// descriptor, opened without blocking and in raw mode (no echo, no line
// editing, no character translation). The port is exclusive as on Windows: a
// second open of the same device by any process fails with
// ERROR_ACCESS_DENIED until the first handle is closed.
//
// I/O: every port has one I/O thread (started at open, ended at close) that
// finishes the operations that cannot finish at once: reads, writes and the
// comm-event wait. An overlapped operation (FILE_FLAG_OVERLAPPED) that cannot
// finish at once returns FALSE with ERROR_IO_PENDING; when it finishes, the
// I/O thread fills OVERLAPPED (Internal = Win32 code, InternalHigh = bytes)
// and sets OVERLAPPED.hEvent (a kernel event, required for pending
// operations). Operations that finish at once return TRUE with OVERLAPPED
// filled and the event set. Blocking handles wait for the same completion.
// CancelIo (the operations the calling thread started), CancelIoEx, PurgeComm
// (PURGE_TXABORT, PURGE_RXABORT) and closing the handle complete pending
// operations with ERROR_OPERATION_ABORTED. Reads are completed in the order
// they were issued, writes likewise.
//
// Read time-outs (COMMTIMEOUTS) as documented for Win32: interval MAXDWORD
// with both totals 0 returns at once with what is there (possibly nothing);
// interval and multiplier MAXDWORD with a constant between 0 and MAXDWORD
// returns as soon as a byte is there, or with nothing after the constant;
// otherwise the read ends when the buffer is full, when the total
// (multiplier × bytes + constant, when not 0) has run out, or, once a byte has
// come, when no further byte came for the interval (when not 0). A read that
// ends by a time-out succeeds with the bytes it got. A write ends when all
// bytes are out or the write total has run out (ERROR_SEM_TIMEOUT, with the
// bytes written so far).
//
// Comm events (SetCommMask/WaitCommEvent): EV_RXCHAR while input is waiting,
// EV_TXEMPTY when the output queue has run empty; EV_CTS, EV_DSR, EV_RLSD,
// EV_RING (line changes) and EV_BREAK, EV_ERR (line errors) where the device
// has modem lines and line counters (a serial adapter does; a pseudo-terminal
// has neither). Events of the mask that occur while no wait is pending are
// kept and end the next wait at once; SetCommMask ends a pending wait with
// the mask 0 and forgets the kept events.
//
// Threads: every function may be called on any thread; one handle may be used
// by several threads (any number of pending reads and writes, one pending
// comm-event wait).
//
// Deliberate differences from Windows:
//   - Baud rates are those of termios (50 … 4000000); others give
//     ERROR_INVALID_PARAMETER. ONE5STOPBITS sets two stop bits. Parity mark
//     and space use the terminal's stick parity (CMSPAR).
//   - DTR and RTS handshake modes are taken as "enable"; the modem lines are
//     set only where the device has them. EscapeCommFunction of a modem line
//     on a device without them (a pseudo-terminal) fails with
//     ERROR_NOT_SUPPORTED; so do GetCommModemStatus and the line events there.
//   - SetupComm records the sizes; the terminal's own queues are used.
//   - The share mode is ignored: a port is always exclusive.
#pragma once

#include <string>

#include "platform/base/types.h"

#ifndef NOPARITY
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#endif

#define CBR_110 110
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_57600 57600
#define CBR_115200 115200

#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

#define SETXOFF 1u
#define SETXON 2u
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u
#define SETBREAK 8u
#define CLRBREAK 9u

#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u

struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
using LPDCB = DCB*;

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;

// The port's line settings: baud rate, byte size, parity, stop bits, flow
// control, DTR/RTS control, XON/XOFF characters. A DCB whose fields are out
// of range gives ERROR_INVALID_PARAMETER and changes nothing.
BOOL GetCommState(HANDLE file, LPDCB dcb);
BOOL SetCommState(HANDLE file, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetupComm(HANDLE file, DWORD in_queue, DWORD out_queue);
BOOL EscapeCommFunction(HANDLE file, DWORD function);
BOOL GetCommModemStatus(HANDLE file, LPDWORD modem_status);
// Line errors since the last call (CE_*) and the queue sizes.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL SetCommMask(HANDLE file, DWORD event_mask);
BOOL GetCommMask(HANDLE file, LPDWORD event_mask);
// Waits for an event of the mask; `event_mask` receives the events (0 when
// SetCommMask ended the wait). With an overlapped handle `event_mask` must
// stay valid until the wait is complete. A second wait while one is pending
// fails with ERROR_INVALID_PARAMETER.
BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, LPOVERLAPPED overlapped);

namespace zyl::platform {

// True when `name` names a COM port ("\\.\COMn" or "COMn").
bool IsCommPath(LPCWSTR name);
// The device listed for COM port `number` (empty when none).
std::string CommDevice(DWORD number);
// CreateFileW of a COM port name: OPEN_EXISTING only (else
// ERROR_INVALID_PARAMETER), ERROR_FILE_NOT_FOUND when the port is not
// listed or its device is no terminal, ERROR_ACCESS_DENIED when it is open.
HANDLE OpenCommPort(LPCWSTR name, DWORD desired_access, DWORD creation_disposition,
                    DWORD flags_and_attributes);

// The files area's entry points for port handles. Each returns false when
// `handle` is no port handle (nothing done, no error set); otherwise it
// performs the call and stores its BOOL result in *result.
bool CommReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read, OVERLAPPED* overlapped,
                  BOOL* result);
bool CommWriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written,
                   OVERLAPPED* overlapped, BOOL* result);
bool CommFlushFileBuffers(HANDLE handle, BOOL* result);

}  // namespace zyl::platform
