/*
 * Command-line parser: the parsed parameters and feature bits, the run's one
 * file and the SPI flash chip list.
 */
#ifndef TAVIT_FRONTEND_PARSER_H
#define TAVIT_FRONTEND_PARSER_H

#include "tavit.h"

#define SPI_LIST_FILE_NAME "spilist.bin"

unsigned int process_file_fun(void* _pci_head_ptr, int argc, char** argv);
/* after an accepted parse: the line must select a command (or the listing);
 * names the options the precedence rules cancel; 0 or 2 (refused, with a
 * message) */
unsigned int zv_check_command_line(pci_dev_header_t* pci_head);

#endif
