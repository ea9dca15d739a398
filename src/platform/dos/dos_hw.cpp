/*
 * The DOS hardware side: flat real mode, the flat memory primitives, the
 * configuration ports and the PCI BIOS, controller discovery, the
 * configuration-space access of the commands, the register primitives and
 * the timer waits.
 */
#include "dos_platform.h"
#include "platform/platform.h"
#include "tavit.h"
#include "lib/support.h"

/* ---- ports ------------------------------------------------------------------------------------------- */

static inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outl(uint16_t port, uint32_t v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint32_t inl(uint16_t port)
{
    uint32_t v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

/* ---- descriptor tables -------------------------------------------------------------------------------- */

/* Set-up table: null descriptor, then at selector 8 a 4 GiB read/write data
 * segment with the B bit clear (as a stack segment it stays SP-based).
 * Loaded to give DS, ES, FS, GS and SS their limits: SS as well, because
 * the compiler may keep any pointer in EBP, and an access through EBP goes
 * through SS. */
static uint8_t g_setup_gdt[16] __attribute__((aligned(8))) = {
    0, 0, 0, 0, 0, 0, 0, 0,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0x8F, 0x00,
};
static uint8_t g_setup_gdtr[8] __attribute__((aligned(4)));

/* Word-access table: its first 8 bytes are both the null descriptor and the
 * table register image; at selector 8 a 4 GiB read/write data segment with
 * base 0, 16-bit. */
static uint8_t g_word_gdt[16] __attribute__((aligned(8))) = {
    0x0F, 0x00, 0, 0, 0, 0, 0, 0,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0x8F, 0x00,
};

static void put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

extern "C" int cpu_in_v86_mode(void)
{
    uint16_t msw;
    __asm__ volatile("smsw %0" : "=r"(msw));
    return (msw & 1u) ? 1 : 0;
}

static void kbc_wait(void)
{
    for (uint32_t i = 0; i < 65536u; ++i)
        if ((inb(0x64) & 0x02) == 0)
            return;
}

extern "C" void a20_gate_enable(void)
{
    uint16_t low, high;
    __asm__ volatile("pushw %%es\n\t"
                     "xorw %%ax, %%ax\n\t"
                     "movw %%ax, %%es\n\t"
                     "movw %%es:0x40, %0\n\t"
                     "movw $0xFFFF, %%ax\n\t"
                     "movw %%ax, %%es\n\t"
                     "movw %%es:0x50, %1\n\t"
                     "popw %%es"
                     : "=r"(low), "=r"(high)
                     :
                     : "eax", "memory");
    if (low != high)
        return;
    kbc_wait();
    outb(0x64, 0xD1);
    kbc_wait();
    outb(0x60, 0xDF);
    kbc_wait();
    outb(0x64, 0xFF);
    kbc_wait();
}

/* Set once the flat limits were first given: from then on every return from
 * a DOS or BIOS call gives them again (dos_flat_refresh). */
static bool g_flat_ready = false;

/* The interrupt flag is left as it was found: masked for the run once the
 * start-up has masked it.  Between loading selector 8 into SS and giving SS
 * the data segment again in real mode nothing touches the stack (its base
 * is 0 meanwhile): the saved flags come back only after that. */
extern "C" void flat_mode_enter(void)
{
    g_setup_gdtr[0] = 0x10;
    g_setup_gdtr[1] = 0x00;
    put32(g_setup_gdtr + 2, dos_linear(g_setup_gdt));
    uint16_t ds = g_data_seg;
    __asm__ volatile("pushfl\n\t"
                     "lgdtl %[gdtr]\n\t"
                     "cli\n\t"
                     "movl %%cr0, %%eax\n\t"
                     "orb $1, %%al\n\t"
                     "movl %%eax, %%cr0\n\t"
                     "jmp 1f\n"
                     "1:\n\t"
                     "movw $8, %%bx\n\t"
                     "movw %%bx, %%gs\n\t"
                     "movw %%bx, %%fs\n\t"
                     "movw %%bx, %%es\n\t"
                     "movw %%bx, %%ds\n\t"
                     "movw %%bx, %%ss\n\t"
                     "andb $0xFE, %%al\n\t"
                     "movl %%eax, %%cr0\n\t"
                     "jmp 2f\n"
                     "2:\n\t"
                     "movw %%dx, %%ss\n\t"
                     "movw %%dx, %%ds\n\t"
                     "movw %%dx, %%es\n\t"
                     "popfl"
                     :
                     : [gdtr] "m"(g_setup_gdtr), "d"(ds)
                     : "eax", "ebx", "memory", "cc");
    g_flat_ready = true;
}

/* A BIOS block move (INT 15h AH=87h: memory managers, RAM disks and disk
 * caches use it, from inside a DOS file call as well) and BIOSes whose PCI
 * services run in protected mode come back to real mode with 64 KiB segment
 * limits, and the next access above them (every heap block is) faults.  So
 * every DOS and BIOS call of the program is followed by this: the limits
 * again, a few instructions and no access to memory or devices. */
extern "C" void dos_flat_refresh(void)
{
    if (g_flat_ready)
        flat_mode_enter();
}

extern "C" void flat_word_gdt_init(void)
{
    put32(g_word_gdt + 2, dos_linear(g_word_gdt));
}

/* ---- flat memory --------------------------------------------------------------------------------------- */

extern "C" uint8_t flat_read8(uint32_t addr)
{
    uint8_t v;
    __asm__ volatile("pushw %%es\n\t"
                     "xorw %%dx, %%dx\n\t"
                     "movw %%dx, %%es\n\t"
                     "movb %%es:(%%ebx), %%al\n\t"
                     "popw %%es"
                     : "=a"(v)
                     : "b"(addr)
                     : "edx", "memory");
    return v;
}

extern "C" uint32_t flat_read32(uint32_t addr)
{
    uint32_t v;
    __asm__ volatile("pushw %%es\n\t"
                     "xorw %%dx, %%dx\n\t"
                     "movw %%dx, %%es\n\t"
                     "movl %%es:(%%ebx), %%eax\n\t"
                     "popw %%es"
                     : "=a"(v)
                     : "b"(addr)
                     : "edx", "memory");
    return v;
}

extern "C" void flat_write8(uint32_t addr, uint8_t value)
{
    __asm__ volatile("pushw %%es\n\t"
                     "xorw %%dx, %%dx\n\t"
                     "movw %%dx, %%es\n\t"
                     "movb %%al, %%es:(%%ebx)\n\t"
                     "popw %%es"
                     :
                     : "a"(value), "b"(addr)
                     : "edx", "memory");
}

extern "C" void flat_write32(uint32_t addr, uint32_t value)
{
    __asm__ volatile("pushw %%es\n\t"
                     "xorw %%dx, %%dx\n\t"
                     "movw %%dx, %%es\n\t"
                     "movl %%eax, %%es:(%%ebx)\n\t"
                     "popw %%es"
                     :
                     : "a"(value), "b"(addr)
                     : "edx", "memory");
}

extern "C" uint16_t flat_read16(uint32_t addr)
{
    uint16_t v;
    __asm__ volatile("cli\n\t"
                     "pushw %%gs\n\t"
                     "lgdtl %[gdtr]\n\t"
                     "movl %%cr0, %%ecx\n\t"
                     "movl %%ecx, %%edx\n\t"
                     "orb $1, %%dl\n\t"
                     "movl %%edx, %%cr0\n\t"
                     "movw $8, %%dx\n\t"
                     "movw %%dx, %%gs\n\t"
                     "movw %%gs:(%%ebx), %%ax\n\t"
                     "movl %%ecx, %%cr0\n\t"
                     "popw %%gs\n\t"
                     "sti"
                     : "=a"(v)
                     : "b"(addr), [gdtr] "m"(g_word_gdt)
                     : "ecx", "edx", "memory", "cc");
    return v;
}

extern "C" void flat_write16(uint32_t addr, uint16_t value)
{
    __asm__ volatile("cli\n\t"
                     "pushw %%gs\n\t"
                     "lgdtl %[gdtr]\n\t"
                     "movl %%cr0, %%ecx\n\t"
                     "movl %%ecx, %%edx\n\t"
                     "orb $1, %%dl\n\t"
                     "movl %%edx, %%cr0\n\t"
                     "movw $8, %%dx\n\t"
                     "movw %%dx, %%gs\n\t"
                     "movw %%ax, %%gs:(%%ebx)\n\t"
                     "movl %%ecx, %%cr0\n\t"
                     "popw %%gs\n\t"
                     "sti"
                     :
                     : "a"(value), "b"(addr), [gdtr] "m"(g_word_gdt)
                     : "ecx", "edx", "memory", "cc");
}

/* ---- register primitives of the contract: a BAR handle is its physical address ------------------------------- */

static inline uint32_t phys_of(void* bar, uint32_t off) { return (uint32_t)(uintptr_t)bar + off; }

extern "C" uint8_t zv_mmio_read8(void* bar, uint32_t off) { return flat_read8(phys_of(bar, off)); }
extern "C" uint16_t zv_mmio_read16(void* bar, uint32_t off) { return flat_read16(phys_of(bar, off)); }
extern "C" uint32_t zv_mmio_read32(void* bar, uint32_t off) { return flat_read32(phys_of(bar, off)); }
extern "C" void zv_mmio_write8(void* bar, uint32_t off, uint8_t val) { flat_write8(phys_of(bar, off), val); }
extern "C" void zv_mmio_write16(void* bar, uint32_t off, uint16_t val) { flat_write16(phys_of(bar, off), val); }
extern "C" void zv_mmio_write32(void* bar, uint32_t off, uint32_t val) { flat_write32(phys_of(bar, off), val); }

/* ---- configuration space ------------------------------------------------------------------------------------ */

extern "C" uint32_t pci_cfg_port_address(uint16_t bus, uint16_t dev, uint16_t func, uint16_t reg)
{
    return 0x80000000u | (uint32_t)bus << 16 | (uint32_t)dev << 11 | (uint32_t)func << 8 | reg;
}

extern "C" uint32_t pci_cfg_port_read32(uint16_t bus, uint16_t dev, uint16_t func, uint16_t reg)
{
    outl(0xCF8, pci_cfg_port_address(bus, dev, func, reg));
    return inl(0xCFC);
}

extern "C" uint8_t pcibios_cfg_read_word(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t* value)
{
    uint16_t ax = 0xB109;
    uint16_t bx = (uint16_t)(bus << 8 | devfn);
    uint16_t cx = 0;
    uint8_t cf;
    __asm__ volatile("int $0x1a\n\tsetc %[cf]"
                     : "+a"(ax), "+b"(bx), "+c"(cx), [cf] "=m"(cf)
                     : "D"(reg)
                     : "edx", "esi", "cc", "memory");
    dos_flat_refresh();
    *value = cx;
    return cf ? (uint8_t)(ax >> 8) : 0;
}

extern "C" uint8_t pcibios_cfg_write_word(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t value)
{
    uint16_t ax = 0xB10C;
    uint16_t bx = (uint16_t)(bus << 8 | devfn);
    uint16_t cx = value;
    uint8_t cf;
    __asm__ volatile("int $0x1a\n\tsetc %[cf]"
                     : "+a"(ax), "+b"(bx), "+c"(cx), [cf] "=m"(cf)
                     : "D"(reg)
                     : "edx", "esi", "cc", "memory");
    dos_flat_refresh();
    return cf ? (uint8_t)(ax >> 8) : 0;
}

extern "C" uint8_t pcibios_cfg_read_dword(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t* value)
{
    uint16_t high = 0, low = 0;
    pcibios_cfg_read_word(bus, devfn, (uint16_t)(reg + 2), &high);
    uint8_t st = pcibios_cfg_read_word(bus, devfn, reg, &low);
    *value = (uint32_t)low | (uint32_t)high << 16;
    return st;
}

extern "C" uint8_t pcibios_cfg_write_dword(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t value)
{
    pcibios_cfg_write_word(bus, devfn, reg, (uint16_t)value);
    return pcibios_cfg_write_word(bus, devfn, (uint16_t)(reg + 2), (uint16_t)(value >> 16));
}

/* ---- BARs -------------------------------------------------------------------------------------------------- */

#define PCI_COMMAND 0x04u
#define PCI_COMMAND_MEMORY 0x0002u

/* The length a memory BAR decodes: all ones written with memory decoding
 * off, the mask read back, the BAR and the command register restored
 * (interrupts are masked, so nothing else reaches the device meanwhile).
 * `wide`: a 64-bit BAR, whose upper half is sized with it.  0 when the BAR
 * answers no size. */
static uint64_t bar_length(uint8_t bus, uint8_t devfn, unsigned i, bool wide)
{
    uint16_t reg = (uint16_t)(0x10 + 4 * i);
    uint16_t command = 0;
    uint32_t low = 0, high = 0, mask_low = 0, mask_high = 0xFFFFFFFFu;
    pcibios_cfg_read_word(bus, devfn, PCI_COMMAND, &command);
    pcibios_cfg_write_word(bus, devfn, PCI_COMMAND, (uint16_t)(command & ~PCI_COMMAND_MEMORY));
    pcibios_cfg_read_dword(bus, devfn, reg, &low);
    pcibios_cfg_write_dword(bus, devfn, reg, 0xFFFFFFFFu);
    pcibios_cfg_read_dword(bus, devfn, reg, &mask_low);
    pcibios_cfg_write_dword(bus, devfn, reg, low);
    if (wide) {
        pcibios_cfg_read_dword(bus, devfn, (uint16_t)(reg + 4), &high);
        pcibios_cfg_write_dword(bus, devfn, (uint16_t)(reg + 4), 0xFFFFFFFFu);
        pcibios_cfg_read_dword(bus, devfn, (uint16_t)(reg + 4), &mask_high);
        pcibios_cfg_write_dword(bus, devfn, (uint16_t)(reg + 4), high);
    }
    pcibios_cfg_write_word(bus, devfn, PCI_COMMAND, command);
    uint64_t mask = (uint64_t)(wide ? mask_high : 0xFFFFFFFFu) << 32 | (mask_low & ~0xFu);
    if ((mask_low & ~0xFu) == 0 && !wide)
        return 0;
    return ~mask + 1u;
}

/* Every memory BAR below 4 GiB is reached at its physical address, with the
 * length it decodes; a 64-bit BAR placed above 4 GiB cannot be reached from
 * real mode (its low half would name conventional memory) and is left out. */
static void set_bars(pci_dev_table_t* hba, uint8_t devfn, const uint32_t* raw)
{
    for (int i = 0; i < 6; ++i) {
        if (raw[i] & 1u) /* I/O space */
            continue;
        bool wide = ((raw[i] >> 1) & 3u) == 2u && i < 5;
        uint32_t upper = wide ? raw[i + 1] : 0;
        if (upper != 0) {
            zv_printf("BAR %d of adapter %d lies above 4 GiB (0x%lx%08lx), out of this program's reach: it is "
                      "not used.\n",
                      i, (int)hba->adapter_id, (unsigned long)upper, (unsigned long)hba->physical_bar[i]);
        } else if (hba->physical_bar[i]) {
            uint64_t len = bar_length((uint8_t)hba->bus, devfn, (unsigned)i, wide);
            hba->bar[i] = (void*)(uintptr_t)hba->physical_bar[i];
            hba->reg[i].start = hba->physical_bar[i];
            hba->reg[i].len = len;
            hba->reg[i].end = len ? hba->reg[i].start + len - 1u : 0;
        }
        if (wide)
            ++i; /* the upper half is no BAR of its own */
    }
}

/* The slots that answered on the first search.  Every detection row
 * searches all buses again; a slot that was empty (vendor ID 0xFFFF) for the
 * first row stays empty for the run, so later rows read only the slots that
 * answered: one pass over the buses per start instead of one per row. */
static bool g_scan_known;
static uint32_t g_scan_present[256]; /* per bus, the devices that answered */

extern "C" unsigned int pci_search(pci_dev_detection_t* det_info, pci_dev_extra_detection_t* ext_check,
                                   pci_dev_header_t* pci_head)
{
    if (pci_head->num >= ZV_MAX_ADAPTERS)
        return ZV_ERR_NOMEM;
    /* no break is looked at here: every adapter is found, and a break that
     * came meanwhile stops the run after the search */
    bool known = g_scan_known;
    for (uint16_t bus = 0; bus < 256; ++bus) {
        for (uint16_t dev = 0; dev < 32; ++dev) {
            if (known && !(g_scan_present[bus] >> dev & 1u))
                continue;
            uint32_t id = pci_cfg_port_read32(bus, dev, 0, 0);
            if (!known && (id & 0xFFFFu) != 0xFFFFu)
                g_scan_present[bus] |= (uint32_t)1 << dev;
            if ((id & 0xFFFFu) != det_info->vendor_id || (id >> 16) != det_info->device_id)
                continue;

            pci_dev_table_t* hba = &pci_head->adapter[pci_head->num];
            zv_memset(hba, 0, sizeof(*hba));
            uint8_t devfn = (uint8_t)(dev * 8u);
            hba->upper_ptr = pci_head;
            hba->vendor_id = det_info->vendor_id;
            hba->device_id = det_info->device_id;
            hba->bus = bus;
            hba->dev = dev;
            hba->func = 0;
            hba->seg_num = devfn;
            hba->port_num = det_info->port_num;
            hba->major_type = det_info->project_major_type;
            hba->minor_type = det_info->project_minor_type;
            hba->init_adapter_func = det_info->func;
            hba->adapter_id = (uint8_t)pci_head->num;

            uint32_t raw[6];
            for (int i = 0; i < 6; ++i) {
                pcibios_cfg_read_dword((uint8_t)bus, devfn, (uint16_t)(0x10 + 4 * i), &raw[i]);
                hba->physical_bar[i] = raw[i] & ~0xFu;
            }
            uint32_t sub = 0;
            pcibios_cfg_read_dword((uint8_t)bus, devfn, 0x2C, &sub);
            hba->subvendor_id = (uint16_t)sub;
            hba->subdevice_id = (uint16_t)(sub >> 16);
            if (ext_check && ((ext_check->sub_vendor_id != 0xFFFF && ext_check->sub_vendor_id != hba->subvendor_id) ||
                              (ext_check->sub_device_id != 0xFFFF && ext_check->sub_device_id != hba->subdevice_id)))
                continue;
            pcibios_cfg_read_dword((uint8_t)bus, devfn, 0x08, &hba->classcode_revid);
            uint32_t link = 0;
            pcibios_cfg_read_dword((uint8_t)bus, devfn, 0x80, &link);
            if (((link >> 16) & 0xFu) == 1u)
                zv_printf("WARNING!!!\nThis adapter has supported the negotiated link speed on PCI Gen 2, but it "
                          "is running at PCI Gen 1 currently.\n");

            set_bars(hba, devfn, raw);
            hba->pci_io_ptr = nullptr;
            if (hba->init_adapter_func)
                hba->init_adapter_func(hba);
            pci_head->num++;
            if (pci_head->num >= ZV_MAX_ADAPTERS)
                return ZV_ERR_NOMEM;
        }
    }
    g_scan_known = true; /* only a whole pass: a search cut short by a full table is read again */
    return ZV_OK;
}

/* One program at a time: nothing is held, nothing to give back.  (The
 * configuration ports reach domain 0 only, which the zeroed record names.) */
extern "C" void pci_release_adapter(pci_dev_table_t* hba)
{
    (void)hba;
}

extern "C" unsigned int unmap_pci_bar(pci_dev_header_t* pci_head)
{
    return pci_head->num == 0 ? ZV_ERR_NOUNMAP : ZV_OK;
}

/* Configuration access of the -pcir / -pciw commands through the PCI BIOS,
 * in the command's width: a byte is taken from (or put into) the word that
 * holds it, a dword is two word accesses. */
extern "C" unsigned int pci_rw_cfg(const void* hba_ptr, const void* buf, uint16_t len, uint16_t offset, uint16_t mode,
                                   uint16_t width)
{
    const pci_dev_table_t* hba = static_cast<const pci_dev_table_t*>(hba_ptr);
    uint8_t bus = (uint8_t)hba->bus;
    uint8_t devfn = (uint8_t)(hba->dev * 8u + hba->func);
    if (width != 1 && width != 2 && width != 4)
        width = 4;
    if (mode == 1) {
        uint8_t* out = static_cast<uint8_t*>(const_cast<void*>(buf));
        for (uint32_t i = 0; i < len; i += width) {
            uint16_t at = (uint16_t)(offset + i);
            if (width == 1) {
                uint16_t word = 0;
                pcibios_cfg_read_word(bus, devfn, (uint16_t)(at & ~1u), &word);
                out[i] = (at & 1u) ? (uint8_t)(word >> 8) : (uint8_t)word;
            } else if (width == 2) {
                uint16_t word = 0;
                pcibios_cfg_read_word(bus, devfn, at, &word);
                out[i] = (uint8_t)word;
                out[i + 1] = (uint8_t)(word >> 8);
            } else {
                uint32_t v = 0;
                pcibios_cfg_read_dword(bus, devfn, at, &v);
                for (unsigned k = 0; k < 4; ++k)
                    out[i + k] = (uint8_t)(v >> (8 * k));
            }
        }
        return ZV_OK;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    if (len == 1) {
        uint16_t word = 0;
        uint16_t at = (uint16_t)(offset & ~1u);
        pcibios_cfg_read_word(bus, devfn, at, &word);
        if (offset & 1u)
            word = (uint16_t)((word & 0x00FFu) | (uint16_t)in[0] << 8);
        else
            word = (uint16_t)((word & 0xFF00u) | in[0]);
        pcibios_cfg_write_word(bus, devfn, at, word);
    } else if (len == 2) {
        pcibios_cfg_write_word(bus, devfn, offset, (uint16_t)(in[0] | in[1] << 8));
    } else {
        uint32_t v = (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
        pcibios_cfg_write_dword(bus, devfn, offset, v);
    }
    return ZV_OK;
}

/* ---- timer waits ----------------------------------------------------------------------------------------------- */

static uint16_t pit_count_raw(void)
{
    outb(0x43, 0x00);
    outb(0xED, 0x00);
    uint8_t lo = inb(0x40);
    outb(0xED, lo);
    uint8_t hi = inb(0x40);
    outb(0xED, hi);
    return (uint16_t)(lo | hi << 8);
}

/* The timer as a clock: every read adds the counter units run off since the
 * one before (interrupts stay masked for the run, so the BIOS tick count
 * does not move; the waits read the timer often enough that no full period
 * passes between two reads of a wait).  The channel's mode is read once,
 * with the read-back command, which latches its status without touching
 * the count or the programming.  Only 32-bit arithmetic per read: the
 * processor is a 386 and 64-bit division is a long routine. */
static uint16_t g_pit_last = 0;
static uint8_t g_pit_per_clock = 0;   /* 0: not read yet */
static uint8_t g_pit_half = 0;        /* mode 3: a unit left over from the last read */
static uint32_t g_pit_clocks = 0;     /* input clocks, modulo 2^32 */
static uint64_t g_clock_us = 0;
static uint32_t g_clock_frac = 0;     /* of a microsecond, in 1/32768 */

/* Input clocks since the last read. */
static uint32_t pit_advance(void)
{
    if (g_pit_per_clock == 0) {
        outb(0x43, 0xE2);   /* read-back: status of channel 0 only */
        outb(0xED, 0x00);
        uint8_t status = inb(0x40);
        outb(0xED, status);
        g_pit_per_clock = dos_pit_units_per_clock(status);
        g_pit_last = pit_count_raw();
        return 0;
    }
    uint16_t now = pit_count_raw();
    uint32_t units = dos_pit_units(g_pit_last, now);
    g_pit_last = now;
    if (g_pit_per_clock == 2) {
        units += g_pit_half;
        g_pit_half = (uint8_t)(units & 1u);
        units >>= 1;
    }
    g_pit_clocks += units;
    /* a clock is 0.8380953 us; 27462 / 32768 is a hair less, so the clock
     * never runs ahead of the time gone by */
    g_clock_frac += units * 27462u;
    g_clock_us += g_clock_frac >> 15;
    g_clock_frac &= 0x7FFFu;
    return units;
}

extern "C" void pit_wait_counts(uint16_t counts)
{
    pit_advance();
    uint32_t start = g_pit_clocks;
    do {
        pit_advance();
    } while (g_pit_clocks - start < counts);
}

extern "C" uint64_t zv_clock_us(void)
{
    pit_advance();
    return g_clock_us;
}

extern "C" void pit_wait_10us(void) { pit_wait_counts(12); }
extern "C" void pit_wait_1ms(void) { pit_wait_counts(1190); }

extern "C" void uefi_stall_micro_second(unsigned long microsecond)
{
    for (unsigned long n = dos_stall_steps(microsecond); n; --n)
        pit_wait_10us();
}

extern "C" void uefi_stall_milli_second(unsigned long millisecond)
{
    for (; millisecond; --millisecond)
        pit_wait_1ms();
}
