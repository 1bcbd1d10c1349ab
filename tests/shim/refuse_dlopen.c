/* Loaded with LD_PRELOAD into a program under test: dlopen of any soname
 * listed in LUMORA_TEST_REFUSE_DLOPEN (separated by colons) fails the way it
 * fails when the library is not installed, with the loader's own message.
 * Every other dlopen goes to the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char* file) {
  const char* list = getenv("LUMORA_TEST_REFUSE_DLOPEN");
  if (file == NULL || list == NULL) return 0;
  const size_t length = strlen(file);
  for (const char* p = list; *p != '\0';) {
    const char* end = strchr(p, ':');
    const size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n == length && strncmp(p, file, n) == 0) return 1;
    if (end == NULL) break;
    p = end + 1;
  }
  return 0;
}

void* dlopen(const char* file, int flags) {
  static void* (*real_dlopen)(const char*, int) = NULL;
  if (real_dlopen == NULL) {
    /* POSIX's way to turn dlsym's object pointer into a function pointer. */
    void* symbol = dlsym(RTLD_NEXT, "dlopen");
    memcpy(&real_dlopen, &symbol, sizeof real_dlopen);
  }
  if (refused(file)) {
    /* A path that cannot exist, so that dlerror() tells what a missing
     * library looks like. */
    char missing[512] = "/nonexistent-library-dir/";
    strncat(missing, file, sizeof missing - strlen(missing) - 1);
    return real_dlopen(missing, flags);
  }
  return real_dlopen(file, flags);
}
