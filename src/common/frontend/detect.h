/*
 * Adapter detection, listing and selection, and the command run on the
 * chosen adapters.
 */
#ifndef TAVIT_FRONTEND_DETECT_H
#define TAVIT_FRONTEND_DETECT_H

#include "tavit.h"

/* the supported controllers, in detection order; a zero row ends it */
extern pci_dev_detection_t g_pci_dev_detection_table[];
/* the exit status of detection and of the command on the chosen adapters
 * (report.h); 3 when no adapter was found */
unsigned int zv_detect_and_run(pci_dev_header_t* pci_head);

#endif
