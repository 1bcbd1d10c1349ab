/* Loaded with LD_PRELOAD into a program under test: logs, in the order they
 * happen, the events that decide whether a created task is on disk before
 * the next submission goes out. One line each, appended to the file named by
 * LUMORA_TEST_SYNC_LOG:
 *   W  a write to the file named by LUMORA_TEST_SYNC_WATCH (an absolute path
 *      without symbolic links) that holds a "submitted" record, once written;
 *   S  an fsync or fdatasync of that file, once it returned 0;
 *   P  a write to a socket that begins an HTTP POST, before it is sent.
 * The real calls are made as raw system calls, so that the shim's own
 * writes are never logged or intercepted again. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static void logEvent(const char* line) {
  const char* path = getenv("LUMORA_TEST_SYNC_LOG");
  if (path == NULL) return;
  const int saved = errno;
  const long fd =
      syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    syscall(SYS_write, (int)fd, line, strlen(line));
    syscall(SYS_close, (int)fd);
  }
  errno = saved;
}

static int isWatched(int fd) {
  const char* watch = getenv("LUMORA_TEST_SYNC_WATCH");
  if (watch == NULL) return 0;
  char link[64];
  char target[4096];
  const int saved = errno;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long n = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  errno = saved;
  if (n <= 0) return 0;
  target[n] = '\0';
  return strcmp(target, watch) == 0;
}

static int isSocket(int fd) {
  struct stat info;
  const int saved = errno;
  const long ok = syscall(SYS_fstat, fd, &info);
  errno = saved;
  return ok == 0 && S_ISSOCK(info.st_mode);
}

static int beginsPost(const void* data, size_t size) {
  return size >= 5 && memcmp(data, "POST ", 5) == 0;
}

static void beforeSend(int fd, const void* data, size_t size) {
  if (beginsPost(data, size) && isSocket(fd)) logEvent("P\n");
}

static void afterWrite(int fd, const void* data, size_t size, long written) {
  if (written <= 0) return;
  if (memmem(data, size, "\"status\":\"submitted\"", 20) != NULL && isWatched(fd)) {
    logEvent("W\n");
  }
}

ssize_t write(int fd, const void* data, size_t size) {
  beforeSend(fd, data, size);
  const long n = syscall(SYS_write, fd, data, size);
  afterWrite(fd, data, size, n);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (count > 0) beforeSend(fd, iov[0].iov_base, iov[0].iov_len);
  const long n = syscall(SYS_writev, fd, iov, count);
  for (int i = 0; i < count; ++i) afterWrite(fd, iov[i].iov_base, iov[i].iov_len, n);
  return n;
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  beforeSend(fd, data, size);
  return syscall(SYS_sendto, fd, data, size, flags, NULL, 0);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t to_size) {
  beforeSend(fd, data, size);
  return syscall(SYS_sendto, fd, data, size, flags, to, to_size);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  if (message->msg_iovlen > 0) {
    beforeSend(fd, message->msg_iov[0].iov_base, message->msg_iov[0].iov_len);
  }
  return syscall(SYS_sendmsg, fd, message, flags);
}

int fsync(int fd) {
  const long ok = syscall(SYS_fsync, fd);
  if (ok == 0 && isWatched(fd)) logEvent("S\n");
  return (int)ok;
}

int fdatasync(int fd) {
  const long ok = syscall(SYS_fdatasync, fd);
  if (ok == 0 && isWatched(fd)) logEvent("S\n");
  return (int)ok;
}
