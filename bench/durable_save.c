/* SPDX-License-Identifier: Apache-2.0 */
#define _GNU_SOURCE
#include "durable_save.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The folder part of `path` into `folder` and the last name into `name`. */
static int split(const char* path, char* folder, char* name) {
  const char* slash = strrchr(path, '/');
  size_t length = slash == NULL ? 0 : (size_t)(slash - path);
  /* The remainder still counts the slash: "/a/b.bin" gives length 2 and a remainder of 6 for a
     5-byte name. Both limits leave room for the terminating NUL in the caller's buffers, which the
     unchecked copies below rely on. */
  if (length >= PATH_MAX || strlen(path) - length >= NAME_MAX + 2) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (slash == NULL) {
    strcpy(folder, ".");
  } else if (length == 0) {
    strcpy(folder, "/");
  } else {
    memcpy(folder, path, length);
    folder[length] = '\0';
  }
  strcpy(name, slash == NULL ? path : slash + 1);
  return 0;
}

/* A fresh name beside `name`, created with O_EXCL so that it is ours. */
static int create_beside(int dir, const char* name, char* fresh) {
  static unsigned counter;
  for (int attempt = 0; attempt < 100; ++attempt) {
    /* Cutting the name at 200 bytes leaves room for the process id, counter and suffix within
       NAME_MAX. */
    snprintf(fresh, NAME_MAX + 1, ".%.200s.%ld.%u.tmp", name, (long)getpid(), counter++);
    int fd = openat(dir, fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

static int copy_all(int in, int out) {
  for (;;) {
    /* With NULL offsets both descriptors advance their own file positions, so a short copy resumes
       where it stopped; 0 means end of input. */
    ssize_t done = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return -1;
    if (done == 0) return 0;
  }
}

/* The old file under `backup`: a hard link under a fresh name, renamed over
 * whatever is at `backup`, so an older backup is replaced atomically. */
static int link_backup(int dir, const char* name, const char* backup) {
  static unsigned counter;
  char fresh[NAME_MAX + 1];
  for (int attempt = 0; attempt < 100; ++attempt) {
    snprintf(fresh, sizeof fresh, ".%.200s.%ld.%u.bak", name, (long)getpid(), counter++);
    if (linkat(dir, name, dir, fresh, 0) == 0) break;
    if (errno != EEXIST) return -1;
  }
  /* On success the rename consumes the fresh name; on failure the extra link is removed and the
     rename's errno kept. */
  if (renameat(dir, fresh, dir, backup) != 0) {
    int saved = errno;
    unlinkat(dir, fresh, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

int durable_save(const char* source, const char* target, const char* backup) {
  char folder[PATH_MAX], name[NAME_MAX + 2], backup_folder[PATH_MAX], backup_name[NAME_MAX + 2];
  char fresh[NAME_MAX + 1];
  if (split(target, folder, name) != 0) return -1;
  if (backup != NULL) {
    if (split(backup, backup_folder, backup_name) != 0) return -1;
    /* The comparison is textual, so "a/./b" and "a/b" count as different folders. One folder
       descriptor serves both renames and the final sync. */
    if (strcmp(backup_folder, folder) != 0) {
      errno = EXDEV;
      return -1;
    }
  }
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat old;
  /* A symlink or other non-regular target counts as no old file: it gets no backup and passes on
     no mode. */
  int has_old = fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int saved = errno;
    close(dir);
    errno = saved;
    return -1;
  }
  int out = create_beside(dir, name, fresh);
  int rc = out < 0 ? -1 : 0;
  if (rc == 0) rc = copy_all(in, out);
  /* The new file starts as 0600, so an old mode of 0640 is restored here, before the fsync.
     Without an old file it stays 0600. */
  if (rc == 0 && has_old) rc = fchmod(out, old.st_mode & 0777);
  if (rc == 0) rc = fsync(out);
  /* Linux releases the descriptor even when close fails: never retried. */
  if (out >= 0 && close(out) != 0) rc = -1;
  /* The backup must be linked while the target name still refers to the old file. Linking leaves
     that name in place until the next rename replaces it. */
  if (rc == 0 && backup != NULL && has_old) rc = link_backup(dir, name, backup_name);
  if (rc == 0) rc = renameat(dir, fresh, dir, name);
  int saved = errno;
  if (rc != 0 && out >= 0) unlinkat(dir, fresh, 0);
  if (rc == 0) {
    /* Makes the renames themselves durable. A failure here returns -1 although the target already
       holds the new content. */
    rc = fsync(dir);
    saved = errno;
  }
  close(in);
  close(dir);
  errno = saved;
  return rc;
}
