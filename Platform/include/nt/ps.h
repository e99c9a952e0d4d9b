// Process structure: system threads (host build of the simulated kernel).
// System threads are real threads; their handles are closed with ZwClose and their objects can
// be waited on (signalled when the thread ends).
#pragma once

#include "ke.h"

struct _OBJECT_ATTRIBUTES;
typedef struct _OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;

#ifndef KV_CLIENT_ID_DEFINED
#define KV_CLIENT_ID_DEFINED
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;
#endif

struct _ETHREAD;
typedef struct _ETHREAD* PETHREAD;
struct _EPROCESS;
typedef struct _EPROCESS* PEPROCESS;

#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

#define THREAD_ALL_ACCESS 0x001FFFFFu

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// Starts StartRoutine(StartContext) at PASSIVE_LEVEL on a new system thread and returns a
// handle to it (close it with ZwClose). ProcessHandle NULL or NtCurrentProcess(). PASSIVE_LEVEL.
// Fails with STATUS_INSUFFICIENT_RESOURCES under pool fault injection: the creation counts as
// an allocation at the caller's site with the tag 'Thrd' (kvsim/pool.h), though the thread
// object itself is not a pool block.
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes,
                                                HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                                PKSTART_ROUTINE StartRoutine, PVOID StartContext,
                                                KV_SITE_ARG);
// Ends the calling system thread (does not return). From any other thread it returns
// STATUS_INVALID_PARAMETER.
NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus, KV_SITE_ARG);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(VOID);
NTKERNELAPI BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread);
