/*
 * Command front end: entry, parser, detection and selection, command
 * execution, help and command table.
 */
#ifndef ZV_MAIN_H
#define ZV_MAIN_H

#include "tavit.h"

#define TAVIT_VERSION "0.0.0.0022"
#define SPI_LIST_FILE_NAME "spilist.bin"

/* The platform-independent entry; the platform's main() calls it. */
int tavit_main(int argc, char** argv);

/* parser */
unsigned int process_file_fun(void* _pci_head_ptr, int argc, char** argv);
/* after an accepted parse: the line must select a command (or the listing);
 * names the options the precedence rules cancel; 0 or 2 (refused, with a
 * message) */
unsigned int zv_check_command_line(pci_dev_header_t* pci_head);

/* detection, listing, selection and the command run; returns the exit
 * status contribution (0, or 3 when no adapter was found) */
extern pci_dev_detection_t g_pci_dev_detection_table[];
unsigned int zv_detect_and_run(pci_dev_header_t* pci_head);

/* command execution */
int execution_check(void* _pci_head_ptr);
unsigned int execute_cmd_fun(void* _pci_head_ptr);

/* help and command table */
typedef int (*CommandHandler)(void* hba_ptr);
struct Command_Info {
    const char* cmd;
    uint32_t cmdLen;
    CommandHandler cmdHandler;
    const char* cmdHelp;
    const char* cmdShortHelp;
};
extern Command_Info CmdTable[];
int CmdTableSize(void);
Command_Info* find_cmd_in_table(char* cmd_str);
int doHelp(void* hba_ptr);
void help_strings(void);

#endif
