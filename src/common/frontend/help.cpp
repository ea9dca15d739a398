/*
 * Help text, the command table with its lookup and handler, the command
 * list and the version banner.
 */
#include "frontend/help.h"
#include "lib/support.h"

// The text here is fixed, and the functions only print it through zv_printf or look it up,
// changing no state. process_file_fun reaches it by three routes: -cmds ends in zv_print_cmd_list,
// -help on its own in help_strings, and -v in zv_print_version. CmdTable drives the brief listings
// and the lookup, and its row also points to doHelp as handler. The long option list in
// s_help_texts is separate from that table, so a new option has to be described there by hand.
const char help_sh[] = "   :Get brief help for all commands.\n";
const char help_help[] =
    "\nhelp [<command list>]\n\nOptions:\n    <command list>display specified commands' help page \n"
    "    If no option specified, brief description on each command is displayed.\n\n";
// Takes exactly two strings, the command word and its short help. A const at namespace scope is
// local to its file in C++; the extern declarations in help.h are what let other files link to
// this and the two help texts.
const char fmt_Str[] = "%s\t%s\n";

static const char s_cmd_heading[] = "COMMAND     BRIEF DESCRIPTION\n";
static const char s_cmd_rule[] = "-----------------------------------------------------------------\n";

// The long help comes before the short one, as in Command_Info; both are plain strings, so
// swapping them would still compile. The length 6 equals the five characters of "-help" plus the
// terminator, but the lookup measures the word itself and does not read it.
Command_Info CmdTable[] = {
    {"-help", 6, doHelp, help_help, help_sh},
};

// Other files see CmdTable without its bound and cannot apply sizeof to it, so they need this
// function. A row added to the table is counted without further change.
int CmdTableSize(void)
{
    return (int)(sizeof(CmdTable) / sizeof(CmdTable[0]));
}

/* The row whose command word equals cmd_str exactly (a prefix or an
 * extension of a command word does not match), or null. */
Command_Info* find_cmd_in_table(char* cmd_str)
{
    if (!cmd_str)
        return nullptr;
    unsigned int len = zv_strlen(cmd_str);
    for (int i = 0; i < CmdTableSize(); i++) {
        unsigned int row_len = zv_strlen(CmdTable[i].cmd);
        // Comparing over the longer length takes in the shorter word's terminator, which rules out
        // partial matches. For "-he" n is 5 and the words differ at index 3; for "-helpx" n is 6
        // and they differ at index 5.
        unsigned int n = row_len > len ? row_len : len;
        if (zv_strncmp(CmdTable[i].cmd, cmd_str, n) == 0)
            return &CmdTable[i];
    }
    return nullptr;
}

/* Handler of "-help": the brief table when the command line holds no more
 * than the program name, else the long help of the command. */
int doHelp(void* hba_ptr)
{
    // Stays 0 when there is no context or no upper_ptr, which selects the brief table.
    uint32_t argc = 0;
    pci_dev_table_t* hba = static_cast<pci_dev_table_t*>(hba_ptr);
    if (hba && hba->upper_ptr)
        argc = hba->upper_ptr->cmd.argc;

    if (argc <= 1) {
        zv_printf("%s", s_cmd_heading);
        zv_printf("%s", s_cmd_rule);
        for (int i = 0; i < CmdTableSize(); i++)
            zv_printf(fmt_Str, CmdTable[i].cmd, CmdTable[i].cmdShortHelp);
        zv_printf("\n");
    } else {
        // No newline here: help_sh starts with spaces and a colon and ends the line itself.
        zv_printf("Description");
        zv_printf("%s", help_sh);
        zv_printf("%s", help_help);
    }
    return 0;
}

void zv_print_cmd_list(void)
{
    zv_printf("%s", s_cmd_heading);
    zv_printf("%s", s_cmd_rule);
    // The format pads the word on the left to ten columns and cuts a longer one. It needs no
    // separator or newline because the short help supplies both.
    for (int i = 0; i < CmdTableSize(); i++)
        zv_printf("%10.10s%s", CmdTable[i].cmd, CmdTable[i].cmdShortHelp);
    zv_printf("\n");
}

// In the parser -v is the last of its exclusive group, so -wpa, -se, -ne or -nochk on the same
// line suppresses the banner. Parsing goes on after it is printed.
void zv_print_version(void)
{
    zv_printf("\nTavit Tool Version: %s\n\n", TAVIT_VERSION);
}

// Entries print in this order and carry no final newline, since help_strings adds one. Only a
// comma separates entries: without it the compiler would silently join two neighbours into one
// string.
static const char* const s_help_texts[] = {
    "tavit: help information,\n\n-help:   help.\n-?:       help.\n-l:        list all devices.\n"
    "-y:       no confirmation.\n-sz:      range used.\n-se:      sector erase",
    "-wbf:    input a binary file which will be writing to flash chip; only the erase units that differ\n"
    "          are erased or programmed.\n-ne:      undo sector erase with -wbf.\n"
    "-full:    with -wbf, erase and program the whole range without reading it first.\n"
    "-plan:    with -wbf, show what the write would do (units, erases, time); nothing is written.\n"
    "-vfb:     compare the flash with a binary file (-addr as with -wbf); nothing is written.\n"
    "-nochk:   no image checksum test (HALMI); a backup read with -rfb is written back with it.\n"
    "-rfb:     output a binary file, that will dump data to a file from flash chip.",
    "-v:         show version.",
    "-ifos:   input a value that will skip data in input file.",
    "-addr:   Starting address.\n-wpa:     wipe out whole chip.\n-adid:    adpter ID(0~n, or ALL).\n"
    "-bdf:     the adapter at a PCI location(BB:DD.F or DDDD:BB:DD.F, as lspci writes it).\n"
    "-cvid:    checking the vendor ID(0~0xxxxx).\n-cdid:    checking the device ID(0~0xxxxx).\n"
    "-csvid:   checking the sub vendor ID(0~0xxxxx).\n-csdid:   checking the sub device ID(0~0xxxxx).\n"
    "-csid:    chip select(0~n).",
    "-getparm:output parameters to a file(ex:-getparm 1.txt).",
    "-cmds:   show all supported commands.",
    "-mmw:    write a data to PCI Bar memory.(1:byte, 2:word: 4:Dword)\n"
    "-mmr:    read a data from PCI Bar memory.(1:byte, 2:word: 4:Dword)",
    "-pciw:    write a data to PCI Configuration Space.(1:byte, 2:word: 4:Dword)\n"
    "-pcir:    read a data from PCI Configuration Space.(1:byte, 2:word: 4:Dword)",
    "-spicmd:  Set/Get SPI Command.",
    "-bp:     display one screen at a time.",
    "\nexamples:",
    "    Write a binary file to flash chip.\n    \\>tavit -wbf image.bin -addr 0x00000000 -y",
    "    Write a binary file to flash chip but undo sector erase.\n"
    "    \\>tavit -wbf image.bin -addr 0x00000000 -ne -y",
    "    after check the Ven and Dev IDs, Write a binary file to flash chip.\n"
    "    \\>tavit -cvid 0x1E7A -cdid 0x7A13 -wbf image.bin -addr 0x00000000 -y",
    "    after check the sub Ven and Dev IDs, Write a binary file to flash chip and shift file to next read point.\n"
    "    \\>tavit -csvid 0x1E7A -csdid 0x7A13 -wbf image.bin -addr 0 -ifos 0x1000 -y",
    "    Read data from flash chip to a file.\n    \\>tavit -rfb bkup.bin -addr 0x00000000 -sz 0x0007f000",
    "    Chip erase form all adapter.\n    \\>tavit -wpa -adid ALL",
    "    Sector erase with adapter 1.\n    \\>tavit -se -addr 0x00000000 -sz 0x20000 -adid 1 -y",
    "    Sector erase by file size.\n    \\>tavit -se -addr 0 -wbf image.bin -y",
    "    Read memory from working Bar.\n    \\>tavit -mmr 4 -addr 0x100 -sz 4.",
    "    Write a dword data to working Bar.\n    \\>tavit -mmw 4 -addr 0x80 -data 0x12345678.",
    "    Read memory from PCI Configuration Space.\n    \\>tavit -pcir 4 -addr 0x100 -sz 4.",
    "    Write a dword data to PCI Configuration Space.\n    \\>tavit -pciw 4 -addr 0x80 -data 0x12345678.",
    "    Read SPI Status Register.\n    \\>tavit -spicmd 0x05 -sz 1 -r.",
    "    Write SPI Status Register.\n    \\>tavit -spicmd 0x01 -data 0x00 -sz 1 -w.",
    "\nexit status:\n    0 done, 2 command line refused, 3 help or no adapter, 4 adapter busy,\n"
    "    5 failed on an adapter, 6 not carried out (declined, no answer, stopped before a change),\n"
    "    9 out of memory; with -adid ALL the most severe: 5, 9, 4, 2, 6, 3, 0.",
};

// The parser calls this only when the help word stands alone or beside -bp, before it checks for
// unknown options.
void help_strings(void)
{
    for (unsigned int i = 0; i < sizeof(s_help_texts) / sizeof(s_help_texts[0]); i++)
        zv_printf("%s\n", s_help_texts[i]);
    zv_printf("\n");
}
