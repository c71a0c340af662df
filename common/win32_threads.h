/* The few POSIX thread calls that tilework makes, on the Win32 API.
 *
 * A DLL built with Debian's mingw-w64 could take them from winpthreads, but
 * that library adds either a DLL of its own or, linked in, thread-local
 * callbacks that run when the DLL is loaded and at every thread's start and
 * end.  The Win32 calls below are all in KERNEL32.dll and run nothing at
 * load: a slim reader/writer lock for the mutex, a condition variable on it,
 * and CreateThread/WaitForSingleObject for start and join.  Each returns 0
 * or, like pthreads, an error number. */
#ifndef NUMERIC_WIN32_THREADS_H
#define NUMERIC_WIN32_THREADS_H

#include <errno.h>
#include <stddef.h>

#include "windows_api.h"

typedef SRWLOCK pthread_mutex_t;
typedef CONDITION_VARIABLE pthread_cond_t;
typedef HANDLE pthread_t;
typedef struct {
  size_t stack_bytes;
} pthread_attr_t;

static inline int pthread_mutex_init(pthread_mutex_t* mutex, const void*) {
  InitializeSRWLock(mutex);
  return 0;
}
static inline int pthread_mutex_destroy(pthread_mutex_t*) { return 0; }
static inline int pthread_mutex_lock(pthread_mutex_t* mutex) {
  AcquireSRWLockExclusive(mutex);
  return 0;
}
static inline int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  ReleaseSRWLockExclusive(mutex);
  return 0;
}

static inline int pthread_cond_init(pthread_cond_t* cond, const void*) {
  InitializeConditionVariable(cond);
  return 0;
}
static inline int pthread_cond_destroy(pthread_cond_t*) { return 0; }
static inline int pthread_cond_broadcast(pthread_cond_t* cond) {
  WakeAllConditionVariable(cond);
  return 0;
}
static inline int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return SleepConditionVariableSRW(cond, mutex, INFINITE, 0) ? 0 : EINVAL;
}

static inline int pthread_attr_init(pthread_attr_t* attributes) {
  attributes->stack_bytes = 0;
  return 0;
}
static inline int pthread_attr_destroy(pthread_attr_t*) { return 0; }
static inline int pthread_attr_setstacksize(pthread_attr_t* attributes, size_t bytes) {
  attributes->stack_bytes = bytes;
  return 0;
}

namespace numeric {
namespace win32 {
struct thread_start {
  void* (*routine)(void*);
  void* argument;
};
}  // namespace win32
}  // namespace numeric

/* The routine and its argument travel in the pthread_t's place until the
 * thread has read them: CreateThread passes one pointer, and the thread
 * must not depend on a block that the caller frees.  So the start block is
 * the thread's own, allocated here and freed by the thread. */
static DWORD WINAPI numeric_win32_thread_main(LPVOID argument) {
  const numeric::win32::thread_start start =
      *static_cast<const numeric::win32::thread_start*>(argument);
  HeapFree(GetProcessHeap(), 0, argument);
  start.routine(start.argument);
  return 0;
}

static inline int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                 void* (*routine)(void*), void* argument) {
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(numeric::win32::thread_start));
  if (block == nullptr) return EAGAIN;
  *static_cast<numeric::win32::thread_start*>(block) = numeric::win32::thread_start{routine, argument};
  const size_t stack = attributes != nullptr ? attributes->stack_bytes : 0;
  *thread = CreateThread(nullptr, stack, numeric_win32_thread_main, block,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (*thread == nullptr) {
    HeapFree(GetProcessHeap(), 0, block);
    return EAGAIN;
  }
  return 0;
}

static inline int pthread_join(pthread_t thread, void**) {
  const DWORD waited = WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return waited == WAIT_OBJECT_0 ? 0 : EINVAL;
}

#endif
