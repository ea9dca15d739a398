/*
 * Internal interfaces of the Linux platform layer, shared with the
 * emulator's platform (which reuses the sysfs discovery and configuration
 * code over a generated tree and replaces BAR mapping, register primitives
 * and delays).
 */
#ifndef TAVIT_LINUX_PLATFORM_H
#define TAVIT_LINUX_PLATFORM_H

#include <stdint.h>

#include "tavit.h"

/* The sysfs PCI device directory: TAVIT_SYSFS_ROOT (a test setting) or
 * "/sys/bus/pci/devices". */
const char* tavit_sysfs_root(void);
/* The physical-memory device: TAVIT_MEM_DEVICE (a test setting) or "/dev/mem". */
const char* tavit_mem_device(void);

int sysfs_check_field(char* path, const char* value, int size);
int rs_quota(char* path, void* hba_ptr);
uint32_t readConfig32(char* path, uint32_t tmp_off);
uint32_t writeConfig32(char* path, uint32_t tmp_off, uint32_t value, uint8_t type);

/* Output files: a check that zv_fopen runs before it opens a file for
 * writing (and so creates or empties it).  The check prints its reason and
 * returns non-zero to refuse the file.  The emulator refuses its own flash
 * images this way; null (the default) accepts every file. */
typedef int (*tavit_output_check_t)(const char* path);
void tavit_set_output_check(tavit_output_check_t check);

/* Tests of the common code: 1 makes the delays add their time to a counter
 * and zv_clock_us answer it (no busy waiting), so that budgets in time are
 * checked on time that only the code under test advances. */
void tavit_set_virtual_clock(int on);

/* BAR mapping: Linux maps /dev/mem; the emulator hands out its own handles. */
void* ioremap(unsigned long long iomem_base, unsigned long long iomem_size);
void io_unmap(void* bar, unsigned long long iomem_base, unsigned long long iomem_size);
/* 0 when the memory BARs can be mapped at all, else the errno of opening
 * the device they are mapped through, whose name goes to *device.  Linux:
 * the physical-memory device; the emulator: always 0. */
int tavit_bar_device_error(const char** device);

/* Device files the program lacks the rights to (or cannot open for another
 * reason) are told once a run, in one line that names the file and, for a
 * user other than root who is refused, says that root is needed; the
 * adapters behind them are not added.  tavit_access_hint prints the line
 * for `path`, `err` (an errno) and the effective user `euid`;
 * tavit_access_hints_reset forgets what was told (a new detection). */
void tavit_access_hint(const char* path, int err, unsigned euid);
void tavit_access_hints_reset(void);

/* One run per adapter (see pci_search in platform.h).  tavit_adapter_lock
 * takes the adapter whose sysfs entry is `entry` (its PCI address) and
 * whose configuration file is `config_path`, as the adapter record `index`
 * of the run, until it is given back: 0 taken (or nothing to take), 1
 * another run holds it.  tavit_adapter_unlock gives back the one taken as
 * `index` (nothing when none was), tavit_adapter_unlock_all every one.
 * Linux: an exclusive flock on the configuration file; the emulator: a lock
 * file of the emulated machine. */
int tavit_adapter_lock(const char* config_path, const char* entry, unsigned index);
void tavit_adapter_unlock(unsigned index);
void tavit_adapter_unlock_all(void);

/* A break (Esc) that the platform itself raises, before the keyboard is
 * looked at: 1 once when it is due.  Linux: never; the emulator: at the
 * event named by TAVIT_SIM_ESC. */
int tavit_platform_break_event(void);

#endif
