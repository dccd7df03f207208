/* SPDX-License-Identifier: Apache-2.0 */
/* The hand-written durable save a one-shot commit is measured against:
 * the source copied into a temporary file beside the target, synced,
 * renamed over the target, and the folder synced.
 *   save_c SOURCE TARGET */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.save-tmp", argv[2]);
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(argv[1]);
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail(tmp);
  for (;;) {
    ssize_t done = copy_file_range(in, NULL, out, NULL, 1 << 30, 0);
    if (done < 0) return fail("copy_file_range");
    if (done == 0) break;
  }
  if (fsync(out) != 0 || close(out) != 0) return fail("fsync");
  close(in);
  if (rename(tmp, argv[2]) != 0) return fail("rename");
  char folder[4096];
  snprintf(folder, sizeof folder, "%s", argv[2]);
  int dir = open(dirname(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) return fail("folder");
  return 0;
}
