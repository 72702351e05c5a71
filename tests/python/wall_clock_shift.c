/* Preloaded into a test's process: moves that process's wall clock
   (CLOCK_REALTIME, gettimeofday, time) by QUILLMARK_WALL_CLOCK_SHIFT seconds,
   as a clock stepped back (negative) or forward would look to the program,
   while the kernel's own timed waits keep the true wall clock: what a
   program that turns a steady deadline into a wall-clock time for a timed
   lock meets when the clock is stepped during the wait. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long Shift(void) {
  const char* text = getenv("QUILLMARK_WALL_CLOCK_SHIFT");
  return text == NULL ? 0 : strtol(text, NULL, 10);
}

static int IsWallClock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int status = real(id, ts);
  if (status == 0 && IsWallClock(id)) ts->tv_sec += Shift();
  return status;
}

int gettimeofday(struct timeval* tv, void* tz) {
  static int (*real)(struct timeval*, void*);
  if (real == NULL) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
  const int status = real(tv, tz);
  if (status == 0 && tv != NULL) tv->tv_sec += Shift();
  return status;
}

time_t time(time_t* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
