// The platform's own declarations of every function that the installed
// zyl/win32.h declares: a translation unit that includes this before the
// installed headers (with ZYL_WIN32_TYPES_DEFINED) has both checked
// against each other by the compiler.
#pragma once

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format_message.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
