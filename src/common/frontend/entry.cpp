/*
 * Program entry and tear-down.  The platform's main() calls tavit_main(),
 * which runs the parser, then detection and the command run.
 */
#include "frontend/entry.h"
#include "family/family.h"
#include "frontend/detect.h"
#include "frontend/parser.h"
#include "frontend/report.h"
#include "lib/support.h"

/* Shuts the flash drivers down where needed, releases the BAR mappings, the
 * file and the chip list. */
static void zv_tear_down(pci_dev_header_t* pci_head)
{
    uint16_t num = pci_head->num;
    if (num > ZV_MAX_ADAPTERS)
        num = ZV_MAX_ADAPTERS;
    for (uint16_t i = 0; i < num; i++) {
        pci_dev_table_t* hba = &pci_head->adapter[i];
        /* an adapter given back to other runs was shut down then */
        if (hba->released || !(zv_family(hba)->flags & ZV_FAMILY_SHUTDOWN_AT_END))
            continue;
        for (int cs = 0; cs < 2; cs++) {
            if (hba->tar[cs].dev_shutdown)
                hba->tar[cs].dev_shutdown(hba, nullptr);
        }
    }

    unmap_pci_bar(pci_head);

    if (pci_head->archive.file) {
        file_header_t* archive = &pci_head->archive;
        /* an output file takes the place of the named one only when every
         * command that wrote it finished */
        if (archive->file_settings & (ZV_FILE_DUMP_WRITE | ZV_FILE_SCRIPT_WRITE)) {
            if (zv_fclose_staged(archive->file, !(archive->file_settings & ZV_FILE_OUTPUT_FAILED)) != 0)
                archive->file_settings |= ZV_FILE_OPEN_FAILED;
        } else {
            zv_fclose(archive->file);
        }
        archive->file = nullptr;
        archive->file_sz = 0;
    }

    if (pci_head->spi_fla_list) {
        zv_free(pci_head->spi_fla_list);
        pci_head->spi_fla_list = nullptr;
    }
}

int tavit_main(int argc, char** argv)
{
    pci_dev_header_t* pci_head = static_cast<pci_dev_header_t*>(zv_malloc(ZV_CONTEXT_SIZE));
    if (!pci_head) {
        zv_printf("Resource is not enough.[2]\n");
        zv_flush();
        return ZV_ERR_NOMEM;
    }
    zv_memset(pci_head, 0, ZV_CONTEXT_SIZE);
    zv_break_reset();

    unsigned int status = process_file_fun(pci_head, argc, argv);
    if (status == 0)
        status = zv_check_command_line(pci_head);
    if (status != 0) {
        if (!zv_feature(&pci_head->cmd, ZV_CMD_PARAMETERS_HELP_FLAG))
            zv_printf("process_file_fun() has warning!!(%x)\n", status);
    } else {
        status = zv_detect_and_run(pci_head);
    }

    zv_tear_down(pci_head);
    /* an output file that could not be created or put in place is a file
     * that cannot be opened: the command line's fault */
    if (pci_head->archive.file_settings & ZV_FILE_OPEN_FAILED)
        status = zv_status_worse(status, ZV_ERR_REFUSED);
    zv_free(pci_head);
    zv_flush();
    return (int)status;
}
