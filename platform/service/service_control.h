// Service control over the instance's service table.
//
// The table is the registry store's HKLM\SYSTEM\CurrentControlSet\Services:
// one key per service with the values Windows keeps there (Type, Start,
// ErrorControl, ImagePath, DisplayName, ObjectName, DependOnService,
// DependOnGroup, Group, Description, DeleteFlag). Keys without a "Type"
// value (such as "Eventlog") are not services. Status lives in the status
// records of the runtime directory (service_status_store.h), so every
// process of the instance sees the same services and states.
//
// StartService runs the service's ImagePath (split by the Windows
// command-line rules, the program mapped as the files area maps names, no
// shell) as a detached process of the instance: its own session, ZYL_ROOT of
// this instance, stdin from /dev/null, stdout and stderr appended to
// <root>/log/<service>.log, and the environment mark that lets its
// StartServiceCtrlDispatcher connect (service_dispatcher.h). The pid is
// recorded at once with SERVICE_START_PENDING. ControlService delivers
// SERVICE_CONTROL_STOP as SIGTERM and the other controls as a queued signal
// carrying the code, to the recorded process only while it is the same
// process (pid and start time).
//
// Handles: SC_HANDLE values are objects of this process, checked on every
// call (a closed or foreign value fails with ERROR_INVALID_HANDLE). Any
// thread may call these functions.
//
// Deliberate differences from Windows:
//  - No remote computers: a machine name other than null, "", "." or this
//    computer's name fails with ERROR_NOT_SUPPORTED.
//  - Only Win32 services (own or share process) can be created; drivers,
//    boot and system start types fail with ERROR_INVALID_PARAMETER.
//  - ObjectName is stored, not used: a service runs as the user that starts
//    it; a password is not stored.
//  - DeleteService removes a stopped service at once, also while other
//    handles to it are open; a running one is marked (DeleteFlag) and removed
//    when it reports SERVICE_STOPPED or is found dead.
//  - ControlService returns the status last reported; it does not wait for
//    the handler. SERVICE_CONTROL_SHUTDOWN cannot be sent (as on Windows it
//    comes from the system only: here SIGTERM).
//  - The service manager does not supervise start times: a program that never
//    connects its dispatcher stays SERVICE_START_PENDING until it ends.
#pragma once

#include "platform/service/service_types.h"

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
SC_HANDLE OpenSCManagerA(LPCSTR machine_name, LPCSTR database_name, DWORD desired_access);
BOOL CloseServiceHandle(SC_HANDLE handle);

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path_name, LPCWSTR load_order_group,
                         LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR service_start_name,
                         LPCWSTR password);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCSTR binary_path_name, LPCSTR load_order_group,
                         LPDWORD tag_id, LPCSTR dependencies, LPCSTR service_start_name,
                         LPCSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access);
BOOL DeleteService(SC_HANDLE service);

BOOL StartServiceW(SC_HANDLE service, DWORD num_args, LPCWSTR* args);
BOOL StartServiceA(SC_HANDLE service, DWORD num_args, LPCSTR* args);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE info_level, LPBYTE buffer,
                          DWORD buffer_size, LPDWORD bytes_needed);

// Strings are packed into `buffer` after the records.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD buffer_size,
                         LPDWORD bytes_needed);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCWSTR binary_path_name, LPCWSTR load_order_group,
                          LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR service_start_name,
                          LPCWSTR password, LPCWSTR display_name);
BOOL EnumServicesStatusExW(SC_HANDLE manager, SC_ENUM_TYPE info_level, DWORD service_type,
                           DWORD service_state, LPBYTE services, DWORD buffer_size,
                           LPDWORD bytes_needed, LPDWORD services_returned, LPDWORD resume_handle,
                           LPCWSTR group_name);
BOOL EnumDependentServicesW(SC_HANDLE service, DWORD service_state, LPENUM_SERVICE_STATUSW services,
                            DWORD buffer_size, LPDWORD bytes_needed, LPDWORD services_returned);
