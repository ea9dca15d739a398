/*
 * Command execution on one chosen adapter.
 */
#ifndef TAVIT_FRONTEND_EXECUTE_H
#define TAVIT_FRONTEND_EXECUTE_H

#include "tavit.h"

/* An answer to a prompt (zv_read_answer): its first character that is not
 * a blank, 0 for an empty line, -1 at the end of the input (said in a
 * line).  line holds the whole answer. */
int zv_read_prompt(char* line, unsigned size);
/* the confirmation prompt: 0 to go on, -1 to skip (also at the end of the
 * input) */
int execution_check(void* _pci_head_ptr);
/* the command's result: ZV_OK, ZV_ERR_* or ZV_STOPPED; zv_exit_status_of
 * (report.h) turns it into the exit status */
unsigned int execute_cmd_fun(void* _pci_head_ptr);

#endif
