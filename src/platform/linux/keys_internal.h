/*
 * Internal interface of the Linux key routines (keys.cpp).
 */
#ifndef TAVIT_KEYS_INTERNAL_H
#define TAVIT_KEYS_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the key kept by kbhit, the end-of-input mark and the pacing of
 * zv_get_execution_break: for a program (or a test) that has put another
 * stream on standard input. */
void zv_keys_reset(void);

#ifdef __cplusplus
}
#endif

#endif
