// PCPROBE.EXE: the flat primitives, configuration access and timer waits of
// the DOS program on a real PC BIOS (an emulated PC that nobody here wrote).
// Built from the same DOS platform code as TAVIT.EXE with this entry instead
// of the tool's.  Arguments: NOFLAT leaves the flat set-up out (the BAR read
// must then fault where the processor checks segment limits); WRITE also
// switches a display adapter to a linear mode and writes a pattern into its
// frame buffer BAR, reading it back in all three widths.  NVME: the
// program's own search records the NVMe controller's BARs (their lengths,
// and a 64-bit BAR above 4 GiB left without an address, with a message).
// TIMER: the timer waits alone, on a PC without PCI.
#include "dos_platform.h"
#include "lib/support.h"
#include "tavit.h"

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* fmt, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    int n = zv_vsprintf(buf, fmt, ap);
    va_end(ap);
    dos_write_raw(buf, (unsigned)n);
}

static bool has_word(const char* word)
{
    unsigned len = g_cmd_tail[0];
    unsigned wl = 0;
    while (word[wl])
        ++wl;
    for (unsigned i = 1; i + wl <= len + 1; ++i) {
        unsigned k = 0;
        while (k < wl && (g_cmd_tail[i + k] | 0x20) == (word[k] | 0x20))
            ++k;
        if (k == wl)
            return true;
    }
    return false;
}

static uint32_t bios_ticks(void)
{
    uint16_t ax = 0, cx, dx;
    __asm__ volatile("int $0x1a" : "+a"(ax), "=c"(cx), "=d"(dx) : : "cc", "memory");
    return ((uint32_t)cx << 16) | dx;
}

/* INT 15h AH=87h, the BIOS block move that memory managers, RAM disks and
 * caches use: `words` words from linear `src` to `dst`.  The BIOS runs it in
 * protected mode and comes back with 64 KiB segment limits.  The status (AH). */
static uint8_t bios_block_move(uint32_t src, uint32_t dst, uint16_t words)
{
    static uint8_t gdt[48];
    for (uint8_t& b : gdt)
        b = 0;
    const uint32_t base[2] = {src, dst};
    for (int k = 0; k < 2; ++k) {
        uint8_t* d = gdt + 0x10 + 8 * k;
        d[0] = 0xFF;
        d[1] = 0xFF;
        d[2] = (uint8_t)base[k];
        d[3] = (uint8_t)(base[k] >> 8);
        d[4] = (uint8_t)(base[k] >> 16);
        d[5] = 0x93;
        d[7] = (uint8_t)(base[k] >> 24);
    }
    uint16_t ax = 0x8700;
    __asm__ volatile("pushw %%es\n\t"
                     "pushw %%ds\n\t"
                     "popw %%es\n\t"
                     "int $0x15\n\t"
                     "popw %%es"
                     : "+a"(ax)
                     : "S"(gdt), "c"(words)
                     : "cc", "memory");
    return (uint8_t)(ax >> 8);
}

/* 550 timer waits of 1 ms against the BIOS tick count (interrupts on), and
 * the mode the BIOS left channel 0 in (read-back of its status). */
static void timer_waits(void)
{
    __asm__ volatile("outb %0, $0x43" : : "a"((uint8_t)0xE2));
    uint8_t status;
    __asm__ volatile("inb $0x40, %0" : "=a"(status));
    say("pit mode %u\r\n", (unsigned)((status >> 1) & 7u));
    __asm__ volatile("sti");
    uint32_t t0 = bios_ticks();
    while (bios_ticks() == t0) {
    }
    t0 = bios_ticks();
    for (int i = 0; i < 550; ++i)
        pit_wait_1ms();
    uint32_t t1 = bios_ticks();
    say("pit 550 ms = %lu ticks\r\n", (unsigned long)(t1 - t0));
}

extern "C" uint8_t dos_start(void)
{
    uint16_t ds;
    __asm__ volatile("movw %%ds, %0" : "=r"(ds));
    g_data_seg = ds;
    bool flat = !has_word("NOFLAT");
    if (cpu_in_v86_mode()) {
        say("v86\r\n");
        return 3;
    }
    a20_gate_enable();
    if (flat)
        flat_mode_enter();
    flat_word_gdt_init();
    say("probe: flat=%d\r\n", flat ? 1 : 0);
    if (has_word("TIMER")) {
        timer_waits();
        return 0;
    }
    if (has_word("NVME")) {
        /* QEMU's NVMe controller, found as the tool finds its adapters */
        static struct {
            pci_dev_header_t head;
            pci_dev_table_t more[1];
        } found;
        pci_dev_detection_t nvme = {0x1B36, 0x0010, 0, 0, 0, 0, nullptr};
        unsigned rc = pci_search(&nvme, nullptr, &found.head);
        const pci_dev_table_t* a = &found.head.adapter[0];
        say("nvme search %u found %u bar0 %08lx bar1 %08lx address %08lx len %08lx\r\n", rc, found.head.num,
            (unsigned long)a->physical_bar[0], (unsigned long)a->physical_bar[1],
            (unsigned long)(uintptr_t)a->bar[0], (unsigned long)a->reg[0].len);
        return 0;
    }

    int fails = 0;
    uint16_t bus_found = 0xFFFF, dev_found = 0;
    for (uint16_t bus = 0; bus < 256; ++bus)
        for (uint16_t dev = 0; dev < 32; ++dev) {
            uint32_t id = pci_cfg_port_read32(bus, dev, 0, 0);
            if ((id & 0xFFFF) == 0xFFFF)
                continue;
            uint32_t cls = pci_cfg_port_read32(bus, dev, 0, 8) >> 8;
            say("pci %02x:%02x %04lx:%04lx class %06lx\r\n", bus, dev, (unsigned long)(id & 0xFFFF),
                (unsigned long)(id >> 16), (unsigned long)cls);
            if (bus_found == 0xFFFF && (cls == 0x010802 || cls == 0x030000) &&
                (pci_cfg_port_read32(bus, dev, 0, 0x10) & 1u) == 0) {
                bus_found = bus;
                dev_found = dev;
            }
        }
    if (bus_found == 0xFFFF) {
        say("no device with a memory BAR\r\n");
        return 1;
    }
    uint8_t devfn = (uint8_t)(dev_found * 8);
    uint32_t bios_bar = 0;
    uint8_t st = pcibios_cfg_read_dword((uint8_t)bus_found, devfn, 0x10, &bios_bar);
    uint32_t port_bar = pci_cfg_port_read32(bus_found, dev_found, 0, 0x10);
    uint16_t vendor = 0;
    pcibios_cfg_read_word((uint8_t)bus_found, devfn, 0, &vendor);
    say("bios status %u vendor %04x bar0 %08lx, port bar0 %08lx\r\n", st, vendor, (unsigned long)bios_bar,
        (unsigned long)port_bar);
    if (bios_bar != port_bar)
        fails++;
    uint32_t bar = bios_bar & ~0xFu;

    if (has_word("WRITE")) {
        /* a frame buffer decodes its BAR once the display is in a linear
         * mode: 640 x 480, 8 bits, through the adapter's mode registers */
        static const uint16_t regs[][2] = {{4, 0}, {1, 640}, {2, 480}, {3, 8}, {4, 0x41}};
        for (const auto& r : regs) {
            __asm__ volatile("outw %0, %1" : : "a"(r[0]), "Nd"((uint16_t)0x1CE));
            __asm__ volatile("outw %0, %1" : : "a"(r[1]), "Nd"((uint16_t)0x1CF));
        }
        flat_write32(bar + 0x1000, 0x5A3C9612u);
        flat_write16(bar + 0x1004, 0xBEEF);
        flat_write8(bar + 0x1006, 0x42);
        say("written %08lx %04x %02x\r\n", (unsigned long)flat_read32(bar + 0x1000), flat_read16(bar + 0x1004),
            flat_read8(bar + 0x1006));
    }
    /* BLOCKMOVE: a BIOS block move before the accesses, with nothing in
     * between (a message is a DOS call, which gives the limits again);
     * REFRESH: then what the program does after every DOS or BIOS call. */
    uint8_t moved = 0xFF;
    if (has_word("BLOCKMOVE")) {
        moved = bios_block_move(0x100000, 0x100100, 8);
        if (has_word("REFRESH"))
            dos_flat_refresh();
    }
    uint32_t r0 = flat_read32(bar);
    if (moved != 0xFF)
        say("block move %u\r\n", moved);
    uint32_t r8 = flat_read32(bar + 8);
    uint16_t w8 = flat_read16(bar + 8);
    say("mmio %08lx: +0 %08lx +8 %08lx word +8 %04x\r\n", (unsigned long)bar, (unsigned long)r0, (unsigned long)r8,
        w8);
    if (w8 != (uint16_t)r8)
        fails++;

    timer_waits();
    return (uint8_t)fails;
}
