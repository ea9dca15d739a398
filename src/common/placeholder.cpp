/*
 * Defines one global integer, zero-initialised at load, and no functions.
 */
#include "tavit.h"
#include "zv_funs.h"
#include "zv_main.h"
#include "uefi_spi.h"
#include "zv_devops.h"
#include "uefi_nor.h"
#include "uefi_halmi.h"
int tavit_placeholder_common;
