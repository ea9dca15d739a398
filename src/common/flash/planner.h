/*
 * The erase planner of an image write: which erase units a range touches,
 * the bytes of those units outside the range that are kept across the erase
 * (read before, saved to a rescue file on the disk before the erase,
 * programmed back and verified after; the file stays when they cannot go
 * back), and the range a failed write step rolls back to.
 *
 * It reaches the chip only through the device-level operations of
 * flash/device_ops.h, and learns the erase units only from zv_erase_unit_at.
 */
#ifndef TAVIT_FLASH_PLANNER_H
#define TAVIT_FLASH_PLANNER_H

#include "tavit.h"

/* A break (Esc) stopped the command after it reported where, once the flash
 * may have been changed: the run ends with exit status 5 (a stop before any
 * change is ZV_ERR_NOT_DONE). */
#define ZV_STOPPED 0xFFFFu

/*
 * Erases [start, start + count) and nothing outside it: the bytes outside
 * the range of the erase units it covers only partly are put back.  ZV_OK,
 * ZV_STOPPED after a break (nothing outside the range lost), ZV_ERR_NOMEM,
 * or ZV_ERR_WRITE with the reason printed: the bytes that could not be put
 * back are in rescue files, or no rescue file could be written before an
 * erase and that erase was not started.
 */
unsigned int zv_erase_keeping_outside(pci_dev_table_t* adapter, uint32_t start, uint32_t count);

/*
 * A write step at addr of the write [write_start, write_end) failed: the
 * write goes on from *from, after [*from, *from + *size) was erased again.
 * That is the 64 KiB block of addr, cut to the write range.
 */
void zv_roll_back_range(uint32_t addr, uint32_t write_start, uint64_t write_end, uint32_t* from,
                        uint32_t* size);

#endif
