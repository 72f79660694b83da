/* Linked into every executable of a ThreadSanitizer build (RISKD_TSAN).
 *
 * librdkafka starts its threads and takes its locks through C11's
 * <threads.h> (thrd_create, mtx_lock, cnd_wait, call_once). glibc runs
 * these on its internal pthread functions, which the ThreadSanitizer of
 * GCC 12 and clang 14 does not intercept: the library's threads are never
 * registered (their first malloc crashes inside the sanitizer) and its locks
 * order nothing, so every access it makes looks like a race.
 *
 * These definitions take the place of glibc's for the whole process and
 * forward to the public pthread functions, which the sanitizer intercepts.
 * They do exactly what glibc's own do: C11 objects are the pthread objects
 * under another name. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

static int ThreadResult(int error) {
  switch (error) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}

struct Start {
  thrd_start_t function;
  void* argument;
};

static void* RunThread(void* start_pointer) {
  struct Start start = *(struct Start*)start_pointer;
  free(start_pointer);
  return (void*)(intptr_t)start.function(start.argument);
}

int thrd_create(thrd_t* thread, thrd_start_t function, void* argument) {
  struct Start* start = malloc(sizeof *start);
  if (start == NULL) return thrd_nomem;
  start->function = function;
  start->argument = argument;
  const int error = pthread_create(thread, NULL, RunThread, start);
  if (error != 0) free(start);
  return ThreadResult(error);
}

int thrd_join(thrd_t thread, int* result) {
  void* value;
  const int error = pthread_join(thread, &value);
  if (error == 0 && result != NULL) *result = (int)(intptr_t)value;
  return ThreadResult(error);
}

int mtx_init(mtx_t* mutex, int type) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  const int error = pthread_mutex_init((pthread_mutex_t*)mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return ThreadResult(error);
}

int mtx_lock(mtx_t* mutex) { return ThreadResult(pthread_mutex_lock((pthread_mutex_t*)mutex)); }

int mtx_unlock(mtx_t* mutex) { return ThreadResult(pthread_mutex_unlock((pthread_mutex_t*)mutex)); }

void mtx_destroy(mtx_t* mutex) { pthread_mutex_destroy((pthread_mutex_t*)mutex); }

int cnd_init(cnd_t* condition) {
  return ThreadResult(pthread_cond_init((pthread_cond_t*)condition, NULL));
}

int cnd_signal(cnd_t* condition) {
  return ThreadResult(pthread_cond_signal((pthread_cond_t*)condition));
}

int cnd_broadcast(cnd_t* condition) {
  return ThreadResult(pthread_cond_broadcast((pthread_cond_t*)condition));
}

int cnd_wait(cnd_t* condition, mtx_t* mutex) {
  return ThreadResult(pthread_cond_wait((pthread_cond_t*)condition, (pthread_mutex_t*)mutex));
}

int cnd_timedwait(cnd_t* condition, mtx_t* mutex, const struct timespec* deadline) {
  return ThreadResult(
      pthread_cond_timedwait((pthread_cond_t*)condition, (pthread_mutex_t*)mutex, deadline));
}

void cnd_destroy(cnd_t* condition) { pthread_cond_destroy((pthread_cond_t*)condition); }

void call_once(once_flag* flag, void (*function)(void)) {
  pthread_once((pthread_once_t*)flag, function);
}
