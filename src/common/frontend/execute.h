/*
 * Command execution on one chosen adapter.
 */
#ifndef TAVIT_FRONTEND_EXECUTE_H
#define TAVIT_FRONTEND_EXECUTE_H

#include "tavit.h"

/* the confirmation prompt: 0 to go on, -1 to skip */
int execution_check(void* _pci_head_ptr);
unsigned int execute_cmd_fun(void* _pci_head_ptr);

#endif
