/*
 * Discovery, configuration space and register access of the UEFI program,
 * all through the PCI root bridge I/O protocol.  Memory is identity-mapped
 * under UEFI: a BAR is reached at its physical address through the memory
 * services of the root bridge the controller sits behind.
 */
#include "uefi_platform.h"
#include "frontend/entry.h"

/* The BAR handle the register primitives interpret: the root bridge that
 * reaches the BAR and its physical base (below 4 GiB). */
struct uefi_bar_t {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io;
    UINT64 base;
};

static uefi_bar_t g_bar_handles[ZV_MAX_ADAPTERS][6];
static EFI_GUID g_root_bridge_guid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
static EFI_GUID g_pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;

#define ACPI_QWORD_DESCRIPTOR 0x8A
#define ACPI_END_TAG 0x79
#define ACPI_DESCRIPTOR_SIZE 46
#define ACPI_RESOURCE_MEMORY 0
#define ACPI_RESOURCE_BUS 2

#define STATUS_OUT_OF_RESOURCES 9u /* with the error bit: EFI_OUT_OF_RESOURCES */
#define STATUS_NOT_FOUND 14u       /* EFI_NOT_FOUND */

/* Root-bridge configuration address; registers from 0x100 go into the
 * extended-register field. */
static UINT64 cfg_address(UINT64 seg_num, UINT32 reg)
{
    if (reg < 0x100)
        return seg_num | reg;
    return seg_num | ((UINT64)reg << 32);
}

static EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width_of(unsigned bytes)
{
    return bytes == 1 ? EfiPciIoWidthUint8 : bytes == 2 ? EfiPciIoWidthUint16 : EfiPciIoWidthUint32;
}

static UINT32 fail_pattern(unsigned bytes)
{
    return bytes == 1 ? 0x5Au : bytes == 2 ? 0x5A5Au : 0x5A5A5A5Au;
}

static UINT32 cfg_read(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, UINT64 address, unsigned bytes)
{
    UINT32 v = 0;
    if (!io || io->Pci.Read(io, width_of(bytes), address, 1, &v) != EFI_SUCCESS)
        return fail_pattern(bytes);
    return v;
}

static void cfg_write(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, UINT64 address, unsigned bytes, UINT32 value)
{
    if (io)
        io->Pci.Write(io, width_of(bytes), address, 1, &value);
}

static UINT32 mem_read(void* bar, uint32_t off, unsigned bytes)
{
    uefi_bar_t* h = static_cast<uefi_bar_t*>(bar);
    UINT32 v = 0;
    if (!h || !h->io || h->io->Mem.Read(h->io, width_of(bytes), h->base + off, 1, &v) != EFI_SUCCESS)
        return fail_pattern(bytes);
    return v;
}

static void mem_write(void* bar, uint32_t off, unsigned bytes, UINT32 value)
{
    uefi_bar_t* h = static_cast<uefi_bar_t*>(bar);
    if (h && h->io)
        h->io->Mem.Write(h->io, width_of(bytes), h->base + off, 1, &value);
}

extern "C" uint8_t zv_mmio_read8(void* bar, uint32_t off) { return (uint8_t)mem_read(bar, off, 1); }
extern "C" uint16_t zv_mmio_read16(void* bar, uint32_t off) { return (uint16_t)mem_read(bar, off, 2); }
extern "C" uint32_t zv_mmio_read32(void* bar, uint32_t off) { return mem_read(bar, off, 4); }
extern "C" void zv_mmio_write8(void* bar, uint32_t off, uint8_t val) { mem_write(bar, off, 1, val); }
extern "C" void zv_mmio_write16(void* bar, uint32_t off, uint16_t val) { mem_write(bar, off, 2, val); }
extern "C" void zv_mmio_write32(void* bar, uint32_t off, uint32_t val) { mem_write(bar, off, 4, val); }

/* ---- configuration space ------------------------------------------------------------------- */

extern "C" unsigned int pci_rw_cfg(const void* hba_ptr, const void* buf, uint16_t len, uint16_t offset,
                                   uint16_t mode, uint16_t width)
{
    const pci_dev_table_t* hba = static_cast<const pci_dev_table_t*>(hba_ptr);
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(hba->pci_io_ptr);
    if (!io)
        return ZV_ERR_INFO;
    unsigned w = (width == 1 || width == 2) ? width : 4;
    if (mode == 1) {
        uint8_t* out = static_cast<uint8_t*>(const_cast<void*>(buf));
        for (uint32_t i = 0; i < len; i += w) {
            UINT32 v = cfg_read(io, cfg_address(hba->seg_num, (UINT32)offset + i), w);
            for (unsigned k = 0; k < w; ++k)
                out[i + k] = (uint8_t)(v >> (8 * k));
        }
        return ZV_OK;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    UINT32 v = in[0];
    if (len >= 2)
        v |= (UINT32)in[1] << 8;
    if (len >= 4)
        v |= ((UINT32)in[2] << 16) | ((UINT32)in[3] << 24);
    cfg_write(io, cfg_address(hba->seg_num, offset), len == 1 || len == 2 ? len : 4, v);
    return ZV_OK;
}

/* ---- discovery ---------------------------------------------------------------------------------- */

/* The PCI I/O protocol instance of the function at (segment, bus, dev, 0);
 * null when the firmware has none for it. */
static EFI_PCI_IO_PROTOCOL* find_pci_io(UINT32 segment, UINT32 bus, UINT32 dev)
{
    UINTN size = 0;
    if (g_bs->LocateHandle(ByProtocol, &g_pci_io_guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL || !size)
        return nullptr;
    EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(uefi_pool_alloc(size));
    if (!handles)
        return nullptr;
    EFI_PCI_IO_PROTOCOL* found = nullptr;
    if (g_bs->LocateHandle(ByProtocol, &g_pci_io_guid, nullptr, &size, handles) == EFI_SUCCESS) {
        for (UINTN h = 0; h < size / sizeof(EFI_HANDLE) && !found; ++h) {
            void* iface = nullptr;
            if (g_bs->HandleProtocol(handles[h], &g_pci_io_guid, &iface) != EFI_SUCCESS || !iface)
                continue;
            EFI_PCI_IO_PROTOCOL* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
            UINTN s = 0, b = 0, d = 0, f = 0;
            if (pci->GetLocation(pci, &s, &b, &d, &f) == EFI_SUCCESS && s == segment && b == bus && d == dev &&
                f == 0)
                found = pci;
        }
    }
    uefi_pool_free(handles);
    return found;
}

static UINT64 le64(const UINT8* p)
{
    UINT64 v = 0;
    for (int k = 7; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}

/* The length of the memory BAR at `base`, from the memory descriptors of
 * the PCI I/O protocol's BAR attributes; 0 when unknown.  The BAR is found
 * by its address: firmware numbers BARs in its own way (one index for a
 * 64-bit BAR, or one per register). */
static UINT64 bar_length(EFI_PCI_IO_PROTOCOL* pci, UINT64 base)
{
    if (!pci)
        return 0;
    for (UINT8 i = 0; i < 6; ++i) {
        void* res = nullptr;
        if (pci->GetBarAttributes(pci, i, nullptr, &res) != EFI_SUCCESS || !res)
            continue;
        UINT64 len = 0;
        for (const UINT8* d = static_cast<const UINT8*>(res); d[0] == ACPI_QWORD_DESCRIPTOR;
             d += ACPI_DESCRIPTOR_SIZE)
            if (d[3] == ACPI_RESOURCE_MEMORY && le64(d + 14) == base)
                len = le64(d + 38);
        g_bs->FreePool(res);
        if (len)
            return len;
    }
    return 0;
}

/* Fills bar[] with handles for the memory BARs that lie below 4 GiB, and
 * reg[] with their lengths where the firmware tells them. */
static void set_bar_handles(pci_dev_table_t* hba, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, const UINT32* raw)
{
    EFI_PCI_IO_PROTOCOL* pci = find_pci_io(io->SegmentNumber, hba->bus, hba->dev);
    uefi_bar_t* handles = g_bar_handles[hba->adapter_id % ZV_MAX_ADAPTERS];
    for (int i = 0; i < 6; i++)
        hba->bar[i] = nullptr;
    for (int i = 0; i < 6; i++) {
        if (raw[i] & 1u) /* I/O space */
            continue;
        bool wide = ((raw[i] >> 1) & 3u) == 2u;
        bool above_4g = wide && i < 5 && raw[i + 1] != 0;
        if (hba->physical_bar[i] != 0 && !above_4g) {
            handles[i].io = io;
            handles[i].base = hba->physical_bar[i];
            hba->bar[i] = &handles[i];
            UINT64 len = bar_length(pci, hba->physical_bar[i]);
            hba->reg[i].start = hba->physical_bar[i];
            hba->reg[i].len = len;
            hba->reg[i].end = len ? hba->reg[i].start + len - 1u : 0;
        }
        if (wide)
            i++; /* the upper dword is no BAR of its own */
    }
}

/* The matches of one detection row, collected over every root bridge and
 * bus range before any is added, so that they can be added in PCI address
 * order (segment, bus, device): the order of the root-bridge handles is the
 * firmware's, and adapter numbers must not depend on it. */
struct pci_match_t {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io;
    UINT32 segment;
    UINT32 bus;
    UINT32 dev;
};
#define MAX_MATCHES 256u
static pci_match_t g_matches[MAX_MATCHES];
static unsigned g_match_count;

/* The slots that answered on the first search of a root bridge.  Every
 * detection row searches the whole bus range again; a slot that was empty
 * (vendor ID 0xFFFF) for the first row stays empty for the run, so later
 * rows read only the slots that answered: one pass over the buses per start
 * instead of one per row (some 640,000 configuration reads, about 0.6 s at
 * a microsecond each). */
#define SCAN_BRIDGES 8u
struct scan_seen_t {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io;
    UINT32 known[256 / 32]; /* buses looked at */
    UINT32 present[256];    /* per bus, the devices that answered */
};
static scan_seen_t g_scan_seen[SCAN_BRIDGES];

static scan_seen_t* scan_seen_of(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io)
{
    for (unsigned i = 0; i < SCAN_BRIDGES; ++i) {
        if (g_scan_seen[i].io == io)
            return &g_scan_seen[i];
        if (!g_scan_seen[i].io) {
            g_scan_seen[i].io = io;
            return &g_scan_seen[i];
        }
    }
    return nullptr; /* more root bridges than kept: those are read in full */
}

/* One bus range: looks at device 0 to 31, function 0, and notes the devices
 * with the row's IDs.  Returns 0, or the status that ends the search. */
static unsigned scan_bus_range(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, UINT32 first, UINT32 last,
                               pci_dev_detection_t* det_info)
{
    scan_seen_t* seen = scan_seen_of(io);
    for (UINT32 bus = first; bus <= last; ++bus) {
        /* no break is looked at here: every adapter is found, and a break
         * that came meanwhile stops the run after the search */
        bool known = seen && (seen->known[bus / 32] >> (bus % 32) & 1u);
        for (UINT32 dev = 0; dev < 32; ++dev) {
            if (known && !(seen->present[bus] >> dev & 1u))
                continue;
            UINT64 seg = ((UINT64)bus << 24) | ((UINT64)dev << 16);
            UINT32 vendor = cfg_read(io, cfg_address(seg, 0x00), 2);
            if (seen && !known && vendor != 0xFFFF)
                seen->present[bus] |= 1u << dev;
            UINT32 device = cfg_read(io, cfg_address(seg, 0x02), 2);
            if (vendor == 0xFFFF || vendor != det_info->vendor_id || device != det_info->device_id)
                continue;
            if (g_match_count < MAX_MATCHES)
                g_matches[g_match_count++] = pci_match_t{io, io->SegmentNumber, bus, dev};
        }
        if (seen)
            seen->known[bus / 32] |= 1u << (bus % 32);
    }
    return 0;
}

static bool match_before(const pci_match_t& a, const pci_match_t& b)
{
    if (a.segment != b.segment)
        return a.segment < b.segment;
    if (a.bus != b.bus)
        return a.bus < b.bus;
    return a.dev < b.dev;
}

/* Adds one noted device as the next adapter record and brings it up; true
 * when the table is full. */
static bool add_match(const pci_match_t& m, pci_dev_detection_t* det_info, pci_dev_extra_detection_t* ext_check,
                      pci_dev_header_t* pci_head)
{
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io = m.io;
    UINT64 seg = ((UINT64)m.bus << 24) | ((UINT64)m.dev << 16);
    pci_dev_table_t* hba = &pci_head->adapter[pci_head->num];
    hba->upper_ptr = pci_head;
    hba->vendor_id = det_info->vendor_id;
    hba->device_id = det_info->device_id;
    hba->bus = (uint16_t)m.bus;
    hba->dev = (uint16_t)m.dev;
    hba->func = 0;
    hba->seg_num = seg;
    hba->domain = m.segment;
    hba->released = 0;
    hba->port_num = det_info->port_num;
    hba->major_type = det_info->project_major_type;
    hba->minor_type = det_info->project_minor_type;
    hba->init_adapter_func = det_info->func;
    hba->adapter_id = (uint8_t)pci_head->num;
    UINT32 raw[6];
    for (int i = 0; i < 6; i++) {
        UINT32 lo = cfg_read(io, cfg_address(seg, 0x10 + 4 * i), 2);
        UINT32 hi = cfg_read(io, cfg_address(seg, 0x12 + 4 * i), 2);
        raw[i] = lo | hi << 16;
        hba->physical_bar[i] = raw[i] & ~0xFu;
    }
    hba->subvendor_id = (uint16_t)cfg_read(io, cfg_address(seg, 0x2C), 2);
    hba->subdevice_id = (uint16_t)cfg_read(io, cfg_address(seg, 0x2E), 2);
    if (ext_check) {
        if (ext_check->sub_vendor_id != 0xFFFF && ext_check->sub_vendor_id != hba->subvendor_id)
            return false;
        if (ext_check->sub_device_id != 0xFFFF && ext_check->sub_device_id != hba->subdevice_id)
            return false;
    }
    hba->classcode_revid = cfg_read(io, cfg_address(seg, 0x08), 4);
    hba->pci_io_ptr = io;
    set_bar_handles(hba, io, raw);
    if (det_info->func)
        det_info->func(hba);
    pci_head->num++;
    return pci_head->num >= ZV_MAX_ADAPTERS;
}

extern "C" unsigned int pci_search(pci_dev_detection_t* det_info, pci_dev_extra_detection_t* ext_check,
                                   pci_dev_header_t* pci_head)
{
    if (pci_head->num >= ZV_MAX_ADAPTERS)
        return 0;
    UINTN size = sizeof(EFI_HANDLE);
    EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(uefi_pool_alloc(size));
    if (!handles)
        return STATUS_OUT_OF_RESOURCES;
    EFI_STATUS st = g_bs->LocateHandle(ByProtocol, &g_root_bridge_guid, nullptr, &size, handles);
    if (st == EFI_BUFFER_TOO_SMALL) {
        zv_printf("Buffer is tool small.\n");
        uefi_pool_free(handles);
        handles = static_cast<EFI_HANDLE*>(uefi_pool_alloc(size));
        if (!handles) {
            zv_printf("Out Of Resource...\n");
            return STATUS_OUT_OF_RESOURCES;
        }
        st = g_bs->LocateHandle(ByProtocol, &g_root_bridge_guid, nullptr, &size, handles);
    }
    if (st != EFI_SUCCESS) {
        zv_printf("Not Found...2\n");
        uefi_pool_free(handles);
        return STATUS_NOT_FOUND;
    }
    UINTN count = size / sizeof(EFI_HANDLE);
    if (count > 1)
        zv_printf("HandleCount=%d\n", (int)count);

    unsigned result = 0;
    g_match_count = 0;
    for (UINTN h = 0; h < count && result == 0; ++h) {
        void* iface = nullptr;
        UINT8* desc = nullptr;
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io = nullptr;
        EFI_STATUS cst = EFI_NOT_FOUND;
        if (g_bs->HandleProtocol(handles[h], &g_root_bridge_guid, &iface) == EFI_SUCCESS && iface) {
            io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(iface);
            cst = io->Configuration(io, reinterpret_cast<VOID**>(&desc));
        }
        if (cst == EFI_UNSUPPORTED) {
            result = scan_bus_range(io, 0, 255, det_info);
            continue;
        }
        if (cst != EFI_SUCCESS || !desc) {
            zv_printf("Not Found...3\n");
            result = STATUS_NOT_FOUND;
            break;
        }
        /* every bus-number range of the root bridge's resource descriptors */
        for (;;) {
            if (desc[0] == ACPI_END_TAG)
                break;
            if (desc[0] != ACPI_QWORD_DESCRIPTOR) {
                zv_printf("Not Found...4\n");
                result = STATUS_NOT_FOUND;
                break;
            }
            if (desc[3] == ACPI_RESOURCE_BUS) {
                UINT32 first = (UINT32)desc[14] | (UINT32)desc[15] << 8;
                UINT32 last = (UINT32)desc[22] | (UINT32)desc[23] << 8;
                if (last > 255)
                    last = 255; /* bus numbers are 8 bits in the root-bridge address */
                result = scan_bus_range(io, first, last, det_info);
                if (result != 0)
                    break;
            }
            desc += ACPI_DESCRIPTOR_SIZE;
        }
    }
    uefi_pool_free(handles);

    /* the devices noted before a search that ended early are still added */
    for (unsigned i = 1; i < g_match_count; i++) {
        pci_match_t m = g_matches[i];
        unsigned j = i;
        for (; j > 0 && match_before(m, g_matches[j - 1]); j--)
            g_matches[j] = g_matches[j - 1];
        g_matches[j] = m;
    }
    for (unsigned i = 0; i < g_match_count; i++) {
        if (add_match(g_matches[i], det_info, ext_check, pci_head))
            break;
    }
    return result;
}

/* One program at a time: nothing is held, nothing to give back. */
extern "C" void pci_release_adapter(pci_dev_table_t* hba)
{
    (void)hba;
}

/* Nothing is mapped on UEFI: only the BAR handles are dropped. */
extern "C" unsigned int unmap_pci_bar(pci_dev_header_t* pci_head)
{
    if (pci_head->num == 0)
        return ZV_ERR_NOUNMAP;
    for (uint16_t a = 0; a < pci_head->num && a < ZV_MAX_ADAPTERS; a++)
        for (int i = 0; i < 6; i++)
            pci_head->adapter[a].bar[i] = nullptr;
    return ZV_OK;
}
