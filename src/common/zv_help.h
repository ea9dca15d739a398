/*
 * Help, command list and version banner: the texts the parser prints for
 * -help, -cmds and -v.
 */
#ifndef ZV_HELP_H
#define ZV_HELP_H

#include "zv_main.h"

extern const char help_sh[];
extern const char help_help[];
extern const char fmt_Str[];

/* The command list of -cmds. */
void zv_print_cmd_list(void);
/* The version banner of -v. */
void zv_print_version(void);

#endif
