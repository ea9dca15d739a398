/*
 * Help, command list and version banner: the texts the parser prints for
 * -help, -cmds and -v, and the command table.
 */
#ifndef TAVIT_FRONTEND_HELP_H
#define TAVIT_FRONTEND_HELP_H

#include "tavit.h"

#define TAVIT_VERSION "0.0.0.0022"

extern const char help_sh[];
extern const char help_help[];
extern const char fmt_Str[];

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
/* the table's documented lookup; no program looks a command up today (the
 * parser serves -help itself) */
Command_Info* find_cmd_in_table(char* cmd_str);
int doHelp(void* hba_ptr);

/* The help text of -help. */
void help_strings(void);
/* The command list of -cmds. */
void zv_print_cmd_list(void);
/* The version banner of -v. */
void zv_print_version(void);

#endif
