/*
 * The DOS side of tavit: flat real mode, configuration space through the
 * configuration ports and the PCI BIOS, timer waits and the small DOS
 * run-time (console, keys, clock, files, heap).
 */
#ifndef TAVIT_DOS_PLATFORM_H
#define TAVIT_DOS_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "dos_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filled in by the start-up (start.asm). */
extern uint16_t g_psp_seg;      /* our PSP */
extern uint16_t g_mem_top_seg;  /* first paragraph beyond our memory block */
extern uint8_t g_cmd_tail[128]; /* PSP:0x80, length byte then the text */

/* ---- start-up and end -------------------------------------------------------------------- */

int cpu_in_v86_mode(void);
void a20_gate_enable(void);
void flat_mode_enter(void);
/* After every DOS or BIOS call: the flat limits again (a BIOS block move
 * leaves 64 KiB limits); nothing before the start-up gave them. */
void dos_flat_refresh(void);
void flat_word_gdt_init(void);

/* ---- flat memory: 32-bit linear (= physical) addresses ---------------------------------------- */

uint8_t flat_read8(uint32_t addr);
uint16_t flat_read16(uint32_t addr);
uint32_t flat_read32(uint32_t addr);
void flat_write8(uint32_t addr, uint8_t value);
void flat_write16(uint32_t addr, uint16_t value);
void flat_write32(uint32_t addr, uint32_t value);

/* ---- configuration space ------------------------------------------------------------------------ */

uint32_t pci_cfg_port_address(uint16_t bus, uint16_t dev, uint16_t func, uint16_t reg);
uint32_t pci_cfg_port_read32(uint16_t bus, uint16_t dev, uint16_t func, uint16_t reg);
uint8_t pcibios_cfg_read_word(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t* value);
uint8_t pcibios_cfg_write_word(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t value);
uint8_t pcibios_cfg_read_dword(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t* value);
uint8_t pcibios_cfg_write_dword(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t value);

/* ---- timer ------------------------------------------------------------------------------------------ */

void pit_wait_counts(uint16_t counts);
void pit_wait_10us(void);
void pit_wait_1ms(void);

/* ---- run-time ------------------------------------------------------------------------------------------ */

/* The data segment (= SS); a pointer is an offset from its base. */
extern uint16_t g_data_seg;
static inline uint32_t dos_linear(const void* p)
{
    return ((uint32_t)g_data_seg << 4) + (uint32_t)(uintptr_t)p;
}

/* Writes straight to standard output through DOS (no paging, no heap). */
void dos_write_raw(const char* s, unsigned n);
/* Splits the command tail into argv (argv[0] = "TAVIT"); returns argc. */
int dos_build_argv(const uint8_t* tail, char* store, unsigned store_size, char** argv, int max_args);
/* Hands the memory from `lo` to `hi` (offsets from the data segment) to the heap. */
void dos_heap_init(uint32_t lo, uint32_t hi);
/* Accepts a DOS 8.3 path (drive and folders allowed). */
int dos_name_is_83(const char* path);

#ifdef __cplusplus
}
#endif

#endif
