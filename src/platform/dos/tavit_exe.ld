/* TAVIT.EXE: an MZ executable, two code segments of up to 64 KiB each (the
 * first at the load segment, the second right after it, for the objects
 * named segb_*, see link.sh) and one data segment (DS = ES = SS = load segment + code paragraphs) that
 * holds the constants, the data, .bss and the stack at its top.  The heap is
 * the DOS memory above the data segment.  No relocations: the start-up takes
 * the data segment from SS, which DOS sets from the header.  Data offsets
 * start at 0x10 so that no object lives at address 0. */
ENTRY(_start)
SECTIONS {
    .mzhdr 0 : AT(0) {
        SHORT(0x5A4D)                        /* 'MZ' */
        SHORT(__file_size % 512)             /* bytes in the last page */
        SHORT((__file_size + 511) / 512)     /* 512-byte pages */
        SHORT(0)                             /* relocations */
        SHORT(2)                             /* header paragraphs */
        SHORT(__min_alloc)                   /* extra paragraphs needed */
        SHORT(0xFFFF)                        /* extra paragraphs wanted: all */
        SHORT(__data_seg)                    /* SS, relative to the load segment */
        SHORT(0xFFFE)                        /* SP */
        SHORT(0)                             /* checksum */
        SHORT(_start)                        /* IP */
        SHORT(0)                             /* CS, relative */
        SHORT(0x1C)                          /* relocation table offset */
        SHORT(0)                             /* overlay */
        . = 32;
    }
    .text 0 : AT(32) { *(.startup) *(EXCLUDE_FILE(*segb_*) .text EXCLUDE_FILE(*segb_*) .text.*) *(.xa .xa.*) }
    __code_size = SIZEOF(.text);
    __textb_para = (SIZEOF(.text) + 15) / 16;           /* the second code segment, relative to the first */
    .textb 0 : AT(32 + __textb_para * 16) { *(.xb .xb.*) *segb_*(.text .text.*) }
    __codeb_size = SIZEOF(.textb);
    __data_seg = (__textb_para * 16 + SIZEOF(.textb) + 4095) / 4096 * 256;   /* page-aligned: emulators keep code and data apart */
    .rodata 0x10 : AT(32 + __data_seg * 16 + 0x10) { *(.rodata .rodata.*) }
    .init_array : AT(LOADADDR(.rodata) + ADDR(.init_array) - ADDR(.rodata)) {
        __init_array_start = .; KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) __init_array_end = .; }
    .data : AT(LOADADDR(.rodata) + ADDR(.data) - ADDR(.rodata)) { *(.data .data.*) }
    __file_size = LOADADDR(.data) + SIZEOF(.data);
    .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
    __min_alloc = (__data_seg * 16 + 0x10000 - (__file_size - 32) + 15) / 16;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.llvm_addrsig) }
}
ASSERT(SIZEOF(.text) <= 0x10000, "first code segment over 64 KiB");
ASSERT(SIZEOF(.textb) <= 0x10000, "second code segment over 64 KiB");
ASSERT(__bss_end <= 0xE000, "data segment over 56 KiB: no room for the stack");
