// Message-only windows on the thread message queues (message_queue.h).
//
// A window belongs to the thread that created it: its messages go into that
// thread's queue with MSG.hwnd set, and DispatchMessage on that thread calls
// the class's window procedure. Any thread of the process may post
// (PostMessageA) or send (SendMessageA) to a window. A message sent from
// another thread waits in the owner's queue until the owner retrieves
// messages (GetMessage, PeekMessage; MsgWaitForMultipleObjects with
// QS_SENDMESSAGE wakes for it), which runs the procedure first; the sender
// meanwhile handles messages sent to its own windows, so two threads that
// send to each other do not block.
//
// Differences from Windows: every window is message-only (no parent chain,
// painting, input, position or size); the parent may be null, HWND_MESSAGE
// or a window, and is not kept. Window classes are one list per process:
// the instance handle of RegisterClassA/UnregisterClassA is not part of a
// class's name, so CS_GLOBALCLASS changes nothing. Creation sends
// WM_NCCREATE (FALSE fails it) and WM_CREATE (-1 fails it) with a
// CREATESTRUCTA; DestroyWindow sends WM_DESTROY and WM_NCDESTROY and drops
// the window's posted messages. Windows still alive when their thread ends
// go without messages, and a message sent to them then returns 0.
#pragma once

#include "platform/kernel/message_queue.h"

using WNDPROC = LRESULT (*)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
using ATOM = WORD;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u

#define CS_GLOBALCLASS 0x4000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
#define MAKEINTATOM(atom) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(atom))))

// 0 with ERROR_CLASS_ALREADY_EXISTS for a name already registered (names
// compare without case), ERROR_INVALID_PARAMETER without a name or procedure.
ATOM RegisterClassA(const WNDCLASSA* window_class);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a
// window of the class exists.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance);
// The class by name or MAKEINTATOM; null with ERROR_CANNOT_FIND_WND_CLASS,
// ERROR_INVALID_WINDOW_HANDLE for a parent that is no window, or the creation
// messages' refusal (then the window is already destroyed).
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
// Only the owning thread destroys a window (else ERROR_ACCESS_DENIED).
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// The owning thread's id (0 for no window); the process id into *process_id.
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id);
// A null hwnd posts to the calling thread (as PostThreadMessage).
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// The procedure's result; 0 with ERROR_INVALID_WINDOW_HANDLE for no window,
// and 0 when the window or its thread went before the message was handled.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// WM_CLOSE destroys the window; WM_NCCREATE answers TRUE; everything else 0.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
