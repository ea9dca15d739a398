/*
 * Adapter detection, listing and selection.
 *
 * Detection walks the compiled-in table of supported controllers and lets the
 * platform search add every match as the next adapter record (running the
 * family bring-up on it).  Then the adapters are listed (-l), or one adapter
 * is chosen (the only one, -adid, or the prompt) or all of them (-adid ALL),
 * and the command runs there.
 */
#include "frontend/detect.h"
#include "family/family.h"
#include "flash/target.h"
#include "frontend/execute.h"
#include "frontend/report.h"
#include "lib/support.h"
#include "nor/nor.h"
#include "spi/spi.h"
#include "tavit.h"

/* The supported controllers, in detection order; a zero row ends it. */
pci_dev_detection_t g_pci_dev_detection_table[] = {
    {0x1E79, 0x7A01, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2, zv_ctl_luska_itf_initialize},
    {0x1E7A, 0x7A01, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2, zv_ctl_luska_itf_initialize},
    {0x1F52, 0x7A02, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2, zv_ctl_luska_itf_initialize},
    {0x1F52, 0x7A03, PCI_TYPE_NVME, MAJOR_TYPE_HALMI, MINOR_TYPE_HALMI_ORGN, 2, zv_ctl_luska_itf_initialize},
    {0x1E7A, 0x7A04, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 8, zv_ctl_luska_itf_initialize},
    {0x1E7A, 0x7A05, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 4, zv_ctl_luska_itf_initialize},
    {0x1E7A, 0x7A06, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 8, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A07, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 8, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A08, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 8, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A09, PCI_TYPE_RAID, MAJOR_TYPE_LUSKA, MINOR_TYPE_LUSKA_ORGN, 8, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A0A, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 16, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A0B, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 8, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A0C, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 8, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A0D, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 16, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A0E, PCI_TYPE_RAID, MAJOR_TYPE_SOVRA, MINOR_TYPE_SOVRA_ORGN, 16, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A0F, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A10, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 4, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A11, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 4, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A12, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A13, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 4, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A14, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_PLUS, 4, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A15, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A16, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A17, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A18, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A19, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A1A, PCI_TYPE_IDE, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A1B, PCI_TYPE_IDE, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A1C, PCI_TYPE_RAID, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A1D, PCI_TYPE_RAID, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_LITE, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A1E, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A1F, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A20, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A21, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A22, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A23, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A24, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A25, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0x1E7A, 0x7A26, PCI_TYPE_AHCI, MAJOR_TYPE_KORVU, MINOR_TYPE_KORVU_ORGN, 2, zv_ctl_itf_initialize},
    {0, 0, 0, 0, 0, 0, nullptr},
};

/* The adapter line, with the chip select that commands use there and its
 * chip: a log shows which flash each adapter's work went to. */
static void print_adapter_line(pci_dev_table_t* hba, int i)
{
    zv_printf("%d. Ven:DevID=%04x:%04x SubVen:DevID=%04x:%04x => ", i, hba->vendor_id, hba->device_id,
              hba->subvendor_id, hba->subdevice_id);
    zv_printf("Bus=%x, Dev=%x, Fun=%x", hba->bus, hba->dev, hba->func);
    if (!hba->busy) {
        zv_printf(", ");
        zv_print_chip(hba, zv_get_default_flash_st(hba));
    }
    zv_printf("\n");
}

static void print_busy(const pci_dev_table_t* hba)
{
    zv_printf("Adapter %d (Bus=%x, Dev=%x, Fun=%x) is busy: another tavit run is using it; nothing is done.\n",
              (int)hba->adapter_id, hba->bus, hba->dev, hba->func);
}

/* Runs the command on one adapter; its exit status (report.h), ZV_ERR_BUSY
 * when another run holds it. */
static unsigned int run_on(pci_dev_table_t* hba)
{
    if (hba->busy) {
        print_busy(hba);
        return ZV_ERR_BUSY;
    }
    hba->tar_cs_ptr = zv_get_default_flash_st(hba);
    return zv_exit_status_of(execute_cmd_fun(hba));
}

/* Gives the adapter back to other runs at once: the command does not work on
 * it.  What the tear-down would do to it at the end of the run is done now,
 * since from here on another run may be working on it. */
static void release_adapter(pci_dev_table_t* hba)
{
    if (hba->busy || hba->released)
        return;
    if (zv_family(hba)->flags & ZV_FAMILY_SHUTDOWN_AT_END) {
        for (int cs = 0; cs < 2; cs++)
            if (hba->tar[cs].dev_shutdown)
                hba->tar[cs].dev_shutdown(hba, nullptr);
    }
    hba->released = 1;
    pci_release_adapter(hba);
}

/* Keeps only the chosen adapter for this run. */
static void release_all_but(pci_dev_header_t* head, int chosen)
{
    for (int i = 0; i < head->num; i++)
        if (i != chosen)
            release_adapter(&head->adapter[i]);
}

/* The number of the adapter at the -bdf location among those found, or -1. */
static int adapter_at_location(const pci_dev_header_t* head)
{
    const command_parameters_t* cmd = &head->cmd;
    for (int i = 0; i < head->num; i++) {
        const pci_dev_table_t* hba = &head->adapter[i];
        if (hba->domain == cmd->para_bdf_domain && hba->bus == cmd->para_bdf_bus && hba->dev == cmd->para_bdf_dev &&
            hba->func == cmd->para_bdf_func)
            return i;
    }
    return -1;
}

static unsigned int list_adapters(pci_dev_header_t* head)
{
    bool shown = false;
    unsigned int status = ZV_OK;
    for (int i = 0; i < head->num; i++) {
        pci_dev_table_t* hba = &head->adapter[i];
        zv_printf("%02d. Ven:DevID=%04x:%04x SubVen:DevID=%04x:%04x ClassCode=%lx %d ports\n", i, hba->vendor_id,
                  hba->device_id, hba->subvendor_id, hba->subdevice_id, (unsigned long)hba->classcode_revid,
                  hba->port_num);
        zv_printf("    [Bus=%X, Dev=%X, Fun=%x]", hba->bus, hba->dev, hba->func);
        if (hba->busy) {
            zv_printf(" busy: another tavit run is using it\n");
            status = ZV_ERR_BUSY;
            continue;
        }
        for (int cs = 0; cs < 2; cs++) {
            target_interface_structure_t* t = &hba->tar[cs];
            if (t->dev_identify_ptr && t->dev_dump_info) {
                hba->tar_cs_ptr = t;
                const char* name = zv_chip_part_name(t);
                zv_printf(" cs%d:%s%s", cs, name ? name : "", name ? " " : "");
                t->dev_dump_info(hba);
                shown = true;
            }
            if ((zv_family(hba)->flags & ZV_FAMILY_SHUTDOWN_AT_END) && t->dev_shutdown) t->dev_shutdown(hba, nullptr);
        }
    }
    if (!shown) zv_printf("No detected any Flash Chip,\n");
    return status;
}

static void detect(pci_dev_header_t* head)
{
    head->num = 0;
    for (pci_dev_detection_t* row = g_pci_dev_detection_table; row->vendor_id != 0 && row->device_id != 0; row++) {
        if (zv_feature(&head->cmd, ZV_CMD_PARAMETERS_CHECKING_VENDOR_ID) && head->cmd.para_cvid != row->vendor_id)
            continue;
        if (zv_feature(&head->cmd, ZV_CMD_PARAMETERS_CHECKING_DEVICE_ID) && head->cmd.para_cdid != row->device_id)
            continue;

        pci_dev_extra_detection_t filter;
        filter.sub_vendor_id = 0xFFFF;
        filter.sub_device_id = 0xFFFF;
        bool sub_vendor = zv_feature(&head->cmd, ZV_CMD_PARAMETERS_CHECKING_SUB_VENDOR_ID);
        bool sub_device = zv_feature(&head->cmd, ZV_CMD_PARAMETERS_CHECKING_SUB_DEVICE_ID);
        if (sub_vendor) filter.sub_vendor_id = head->cmd.para_csvid;
        if (sub_device) filter.sub_device_id = head->cmd.para_csdid;

        pci_search(row, (sub_vendor || sub_device) ? &filter : nullptr, head);
        if (head->num > ZV_MAX_ADAPTERS - 1) break;
    }
}

unsigned int zv_detect_and_run(pci_dev_header_t* head)
{
    detect(head);
    /* A break is never looked at while adapters are searched for (every one
     * is found); a signal or Ctrl-C that came meanwhile stops the run before
     * any command.  (An Esc is left to the command's own look before its
     * first change, where a Y at the confirmation may overrule it.) */
    if (zv_break_signalled()) {
        zv_printf("\nStopped by %s before the command: nothing is done.\n", zv_break_name());
        return ZV_ERR_NOT_DONE;
    }

    const int num = head->num;
    const bool by_location = zv_feature(&head->cmd, ZV_CMD_PARAMETERS_ADAPTER_LOCATION);
    /* -bdf chooses as -adid does, with the number of the adapter found there */
    const bool by_id = zv_feature(&head->cmd, ZV_CMD_PARAMETERS_ADAPTER_ID) || by_location;
    const bool all = zv_feature(&head->cmd, ZV_CMD_PARAMETERS_ALL_ADAPTERS);
    const int at = by_location ? adapter_at_location(head) : -1;
    const bool missing = by_location ? at < 0 : by_id && head->cmd.para_adid >= num;

    if (num == 0 || missing) {
        zv_printf("\nNo Adapter Found.\n");
        if (num > 0 && by_location) {
            char where[ZV_LOCATION_SIZE];
            zv_location_text(head->cmd.para_bdf_domain, head->cmd.para_bdf_bus, head->cmd.para_bdf_dev,
                             head->cmd.para_bdf_func, where, sizeof(where));
            zv_printf("There is no adapter at %s: %d adapter(s) found, tavit -l lists them.\n", where, num);
        } else if (num > 0) {
            zv_printf("There is no adapter %u: %d adapter(s) found, -adid takes 0 to %d or ALL.\n",
                      (unsigned)head->cmd.para_adid, num, num - 1);
        }
        return ZV_ERR_INFO;
    }
    if (by_location)
        head->cmd.para_adid = (uint16_t)at;
    /* Every adapter was taken for this run while it was brought up; from here
     * the run keeps only those its command works on (all of them with -adid
     * ALL and for the listing), so that other runs can work on the rest. */
    if ((head->archive.file_settings & ZV_FILE_SCRIPT_WRITE) && by_id) {
        release_all_but(head, head->cmd.para_adid);
        return run_on(&head->adapter[head->cmd.para_adid]);
    }
    if (zv_feature(&head->cmd, ZV_CMD_PARAMETERS_LIST_PCI_DEVICES))
        return list_adapters(head);
    if (num == 1) {
        print_adapter_line(&head->adapter[0], 0);
        return run_on(&head->adapter[0]);
    }

    if (!by_id) {
        for (int i = 0; i < num; i++) print_adapter_line(&head->adapter[i], i);
        zv_printf("The total of Adapter are %d.\n", num);
        zv_printf("Please choose one(0 ~ %d; Q: Exit):", num - 1);
    }
    int choice = by_id ? (all ? 0 : head->cmd.para_adid) : 0;
    unsigned int status = ZV_OK;
    for (;;) {
        if (!by_id) {
            /* On a console one key chooses (adapters above 9 are reached
             * with -adid); an answer read as a line may hold more digits. */
            char line[16];
            int key = zv_read_prompt(line, sizeof(line));
            if (key < 0)
                return ZV_ERR_NOT_DONE;   /* the end of the input said so */
            if (key == 'q' || key == 'Q') {
                zv_printf("\n");
                return ZV_ERR_NOT_DONE;
            }
            choice = ZV_MAX_ADAPTERS;
            if (key >= '0' && key <= '9') {
                unsigned int i = 0, v = 0;
                while (line[i] == ' ' || line[i] == '\t')
                    i++;
                while (line[i] >= '0' && line[i] <= '9' && v < ZV_MAX_ADAPTERS)
                    v = v * 10u + static_cast<unsigned int>(line[i++] - '0');
                while (line[i] == ' ' || line[i] == '\t')
                    i++;
                if (line[i] == 0)
                    choice = static_cast<int>(v);
            }
            if (choice > num - 1) {
                bool shown = line[0] != 0;
                for (unsigned int i = 0; line[i]; i++)
                    shown = shown && static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7F;
                zv_printf("\nNo adapter %s: nothing is done.\n", shown ? line : "chosen");
                return ZV_ERR_NOT_DONE;
            }
        }
        if (choice < 0 || choice > num - 1) return status;
        if (!all) release_all_but(head, choice);
        if (!by_id) zv_printf("%d\n", choice);
        print_adapter_line(&head->adapter[choice], choice);
        status = zv_status_worse(status, run_on(&head->adapter[choice]));
        if (!all) return status;
        choice++;
        /* Esc stops the whole command, not only this adapter's part */
        if (choice <= num - 1 && zv_break_seen()) {
            zv_printf("Stopped by %s: adapters %d to %d are not worked on.\n", zv_break_name(), choice, num - 1);
            return zv_status_worse(status, ZV_ERR_NOT_DONE);
        }
    }
}
