/* SPDX-License-Identifier: Apache-2.0 */
/* The durable save a careful C programmer writes by hand, the baseline of
 * bench_save: a new file beside the target, filled, synced, renamed over the
 * target, and the folder synced. */
#ifndef OPCFS_BENCH_DURABLE_SAVE_H
#define OPCFS_BENCH_DURABLE_SAVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces `target` with the content of the regular file `source`, keeping
 * the old target's mode. With `backup` (a name in the target's folder, or
 * NULL for none) the old target is first given that name too: a hard link
 * under a fresh name, renamed over `backup`. Returns 0, or -1 with errno set;
 * on failure the temporary names are removed. */
int durable_save(const char* source, const char* target, const char* backup);

#ifdef __cplusplus
}
#endif

#endif
