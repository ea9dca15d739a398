/*
 * Command front end, seen from outside: the entry that the platforms call.
 * It includes the headers of the front end's parts, each of which depends
 * only on the parts below it:
 *
 *   entry (entry.cpp)
 *     -> parser (parser.h) -> help and command table (help.h)
 *     -> detection, listing and selection (detect.h)
 *          -> command execution (execute.h) -> device operations (flash/device_ops.h)
 *
 * and all of them on the shared records and feature bits (tavit.h).  The
 * common units include the part they use, never this header.
 */
#ifndef TAVIT_FRONTEND_ENTRY_H
#define TAVIT_FRONTEND_ENTRY_H

#include "tavit.h"
#include "frontend/detect.h"
#include "frontend/execute.h"
#include "frontend/help.h"
#include "frontend/parser.h"

/* The platform-independent entry; the platform's main() calls it. */
int tavit_main(int argc, char** argv);

#endif
