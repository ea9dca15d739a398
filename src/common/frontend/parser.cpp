/*
 * Command-line parser: fills the parsed parameters and feature bits of the
 * tool context, opens the one file of the run and loads the SPI flash chip
 * list spilist.bin.
 */
#include "frontend/parser.h"
#include "frontend/help.h"
#include "lib/support.h"
#include "spi/spi.h"

#define ZV_VALUE_BUF_SIZE 24          /* 23 characters and a terminator */
#define ZV_SPI_LIST_BUF_UNIT 2048u

/* Outcome of looking at one option's value. */
enum zv_value_state {
    ZV_VALUE_ABSENT = 0,   /* the option is not on the command line */
    ZV_VALUE_READY = 1,    /* the value is copied into the value buffer */
    ZV_VALUE_REFUSED = 2   /* a message was printed: the parse ends with 2 */
};

struct zv_parse_t {
    int argc;
    char** argv;
    char value[ZV_VALUE_BUF_SIZE];
};

static int zv_has(zv_parse_t* ps, const char* opt)
{
    return FindSwitch(ps->argc, ps->argv, (char*)opt);
}

/* The word after an option, or null (with a message) when the option is
 * the last word of the command line. */
static char* zv_option_word(zv_parse_t* ps, const char* opt, int idx)
{
    if (idx + 1 >= ps->argc || !ps->argv[idx + 1]) {
        zv_printf("The %s option needs a value.\n", opt);
        return nullptr;
    }
    return ps->argv[idx + 1];
}

/* Copies the value of opt into the value buffer.  A value that does not fit
 * the buffer is refused rather than cut: a cut number is another number. */
static int zv_fetch_value(zv_parse_t* ps, const char* opt)
{
    int idx = zv_has(ps, opt);
    if (idx == 0)
        return ZV_VALUE_ABSENT;
    char* word = zv_option_word(ps, opt, idx);
    if (!word)
        return ZV_VALUE_REFUSED;
    zv_memset(ps->value, 0, sizeof(ps->value));
    if (zv_strlen(word) > ZV_VALUE_BUF_SIZE - 1) {
        zv_printf("The %s value is too long(more than %d characters).\n", opt, ZV_VALUE_BUF_SIZE - 1);
        return ZV_VALUE_REFUSED;
    }
    zv_strcpy(ps->value, word);
    return ZV_VALUE_READY;
}

static int zv_has_hex_prefix(const char* s)
{
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

/* 1 when the validated digit run fits max, read in the given base. */
static int zv_digits_fit(const char* digits, unsigned int base, uint32_t max)
{
    uint64_t acc = 0;
    for (const char* p = digits; *p; p++) {
        unsigned int d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned int)(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = (unsigned int)(*p - 'a' + 10);
        else
            d = (unsigned int)(*p - 'A' + 10);
        acc = acc * base + d;
        if (acc > max)
            return 0;
    }
    return 1;
}

/* ---- the value options ----------------------------------------------------------- */

/* How an option's value is written. */
enum zv_value_kind {
    ZV_KIND_NUMBER = 0,   /* "0x"/"0X" and hexadecimal digits, or decimal digits; up to 32 bits */
    ZV_KIND_IDENT = 1,    /* hexadecimal digits with or without "0x" (a PCI identifier); up to 16 bits */
    ZV_KIND_DECIMAL = 2   /* decimal digits only; up to 16 bits */
};

/* Row flags. */
#define ZV_OPT_OTHER 0x01      /* read only when the row before is absent: the first present of a pair counts */
#define ZV_OPT_STAR 0x02       /* the message for a value that is no number begins with "*" (not after "0x") */
#define ZV_OPT_ALL 0x04        /* "ALL" is taken instead of a number and also sets the all-adapters bit */
#define ZV_OPT_NOUN_NAME 0x08  /* that message names the option instead of noun */
#define ZV_OPT_NOUN_VALUE 0x10 /* that message shows the value in place of noun */

/* What a value that reads as a number must also be, at most max. */
enum zv_value_check {
    ZV_CHECK_NONE = 0,    /* max is the whole range of the digits */
    ZV_CHECK_CS = 1,      /* a chip select: recorded, then refused above max */
    ZV_CHECK_WIDTH = 2,   /* an access width: 1, 2 or 4 */
    ZV_CHECK_BYTE = 3     /* a byte: refused above max */
};

/* One option that takes a value: where the value goes (the field of the
 * parsed parameters and its width in bytes), the range it takes and the
 * feature bit it sets. */
struct zv_value_option_t {
    const char* name;
    const char* noun;   /* the subject of the message for a value that is no number */
    uint8_t kind;       /* zv_value_kind */
    uint8_t flags;      /* ZV_OPT_* */
    uint8_t bit;        /* the feature bit */
    uint8_t check;      /* zv_value_check */
    uint8_t field;      /* offset of the field in command_parameters_t */
    uint8_t width;      /* the field's size: 1, 2 or 4 bytes */
    uint32_t max;       /* the largest value taken */
};

#define ZV_FIELD(f) (uint8_t) offsetof(command_parameters_t, f), (uint8_t)sizeof(((command_parameters_t*)0)->f)

/* In the order the values are examined: the first bad value ends the parse. */
static const zv_value_option_t k_value_options[] = {
    {"-adid", "Adapter ID", ZV_KIND_DECIMAL, ZV_OPT_ALL, ZV_CMD_PARAMETERS_ADAPTER_ID, ZV_CHECK_NONE,
     ZV_FIELD(para_adid), 0xFFFFu},
    {"-cvid", "Vendor ID", ZV_KIND_IDENT, ZV_OPT_STAR, ZV_CMD_PARAMETERS_CHECKING_VENDOR_ID, ZV_CHECK_NONE,
     ZV_FIELD(para_cvid), 0xFFFFu},
    {"-cdid", "Device ID", ZV_KIND_IDENT, ZV_OPT_STAR, ZV_CMD_PARAMETERS_CHECKING_DEVICE_ID, ZV_CHECK_NONE,
     ZV_FIELD(para_cdid), 0xFFFFu},
    {"-csvid", "Sub Vendor ID", ZV_KIND_IDENT, ZV_OPT_STAR, ZV_CMD_PARAMETERS_CHECKING_SUB_VENDOR_ID, ZV_CHECK_NONE,
     ZV_FIELD(para_csvid), 0xFFFFu},
    {"-csdid", "Sub Device ID", ZV_KIND_IDENT, ZV_OPT_STAR, ZV_CMD_PARAMETERS_CHECKING_SUB_DEVICE_ID, ZV_CHECK_NONE,
     ZV_FIELD(para_csdid), 0xFFFFu},
    {"-csid", "CS ID", ZV_KIND_DECIMAL, ZV_OPT_STAR, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID, ZV_CHECK_CS,
     ZV_FIELD(para_csid), 1u},
    {"-addr", "address value", ZV_KIND_NUMBER, 0, ZV_CMD_PARAMETERS_ADDRESS, ZV_CHECK_NONE,
     ZV_FIELD(para_addr), 0xFFFFFFFFu},
    {"-sz", "size value", ZV_KIND_NUMBER, 0, ZV_CMD_PARAMETERS_SIZE, ZV_CHECK_NONE,
     ZV_FIELD(para_sz), 0xFFFFFFFFu},
    {"-ifos", "value of input file offset", ZV_KIND_NUMBER, 0, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT, ZV_CHECK_NONE,
     ZV_FIELD(para_file_offset), 0xFFFFFFFFu},
    {"-skaddr0", "value of input skip offset", ZV_KIND_NUMBER, 0, ZV_CMD_PARAMETERS_SKIP_ADDRESS_0, ZV_CHECK_NONE,
     ZV_FIELD(para_skip_addr[0]), 0xFFFFFFFFu},
    {"-skaddr1", "value of input skip offset", ZV_KIND_NUMBER, ZV_OPT_OTHER, ZV_CMD_PARAMETERS_SKIP_ADDRESS_1,
     ZV_CHECK_NONE, ZV_FIELD(para_skip_addr[1]), 0xFFFFFFFFu},
    {"-sksz0", "value of input skip size", ZV_KIND_NUMBER, 0, ZV_CMD_PARAMETERS_SKIP_SIZE_0, ZV_CHECK_NONE,
     ZV_FIELD(para_skip_sz[0]), 0xFFFFFFFFu},
    {"-sksz1", "value of input skip size", ZV_KIND_NUMBER, ZV_OPT_OTHER, ZV_CMD_PARAMETERS_SKIP_SIZE_1, ZV_CHECK_NONE,
     ZV_FIELD(para_skip_sz[1]), 0xFFFFFFFFu},
    {"-data", "data value", ZV_KIND_NUMBER, 0, ZV_CMD_PARAMETERS_DATA, ZV_CHECK_NONE,
     ZV_FIELD(para_data), 0xFFFFFFFFu},
    {"-mmr", nullptr, ZV_KIND_NUMBER, ZV_OPT_NOUN_NAME, ZV_CMD_PARAMETERS_MEMORY_READ, ZV_CHECK_WIDTH,
     ZV_FIELD(para_offset_type), 4u},
    {"-mmw", nullptr, ZV_KIND_NUMBER, ZV_OPT_OTHER | ZV_OPT_NOUN_NAME, ZV_CMD_PARAMETERS_MEMORY_WRITE, ZV_CHECK_WIDTH,
     ZV_FIELD(para_offset_type), 4u},
    {"-pcir", nullptr, ZV_KIND_NUMBER, ZV_OPT_NOUN_NAME, ZV_CMD_PARAMETERS_PCICFG_READ, ZV_CHECK_WIDTH,
     ZV_FIELD(para_offset_type), 4u},
    {"-pciw", nullptr, ZV_KIND_NUMBER, ZV_OPT_OTHER | ZV_OPT_NOUN_NAME, ZV_CMD_PARAMETERS_PCICFG_WRITE,
     ZV_CHECK_WIDTH, ZV_FIELD(para_offset_type), 4u},
    {"-ckdata", nullptr, ZV_KIND_NUMBER, ZV_OPT_NOUN_VALUE, ZV_CMD_PARAMETERS_CHECK_DATA, ZV_CHECK_BYTE,
     ZV_FIELD(para_check_data), 0xFFu},
    {"-filldata", nullptr, ZV_KIND_NUMBER, ZV_OPT_NOUN_VALUE, ZV_CMD_PARAMETERS_FILL_DATA, ZV_CHECK_BYTE,
     ZV_FIELD(para_fill_data), 0xFFu},
    {"-spicmd", nullptr, ZV_KIND_NUMBER, ZV_OPT_NOUN_VALUE, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD, ZV_CHECK_NONE,
     ZV_FIELD(para_spi_cmd), 0xFFFFFFFFu},
};
#define ZV_VALUE_OPTIONS (sizeof(k_value_options) / sizeof(k_value_options[0]))

/* The options whose value is a file name. */
static const char* const k_file_options[] = {"-wbf", "-vfb", "-rfb", "-getparm"};

/* The option that names the image: -wbf writes it, -vfb compares the flash
 * with it (the same image command, which writes nothing); null: neither. */
static const char* zv_image_option(zv_parse_t* ps)
{
    return zv_has(ps, "-wbf") ? "-wbf" : zv_has(ps, "-vfb") ? "-vfb" : nullptr;
}

/* The adapter's PCI location, the other way to name the adapter: its value is
 * text, not a number. */
#define ZV_LOCATION_OPTION "-bdf"

/* Reads the value of one option as a number of its kind; *out is 0 for the
 * -adid word "ALL". */
static int zv_read_value(zv_parse_t* ps, command_parameters_t* cmd, const zv_value_option_t* o, uint32_t* out)
{
    int st = zv_fetch_value(ps, o->name);
    if (st != ZV_VALUE_READY)
        return st;
    char* text = ps->value;
    if ((o->flags & ZV_OPT_ALL) && zv_strcmp(text, "ALL") == 0) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_ALL_ADAPTERS, 1);
        *out = 0;
        return ZV_VALUE_READY;
    }
    int prefixed = o->kind != ZV_KIND_DECIMAL && zv_has_hex_prefix(text);
    int hex = prefixed || o->kind == ZV_KIND_IDENT;
    unsigned char* digits = (unsigned char*)text + (prefixed ? 2 : 0);
    /* "0x" alone has no digits: it is no number (taking it as 0 would
     * send a typo to address 0) */
    if ((hex ? str_isxdigit(digits) : str_isdigit(digits)) || digits[0] == '\0') {
        const char* noun = (o->flags & ZV_OPT_NOUN_NAME) ? o->name : (o->flags & ZV_OPT_NOUN_VALUE) ? text : o->noun;
        if ((o->flags & ZV_OPT_STAR) && !prefixed)
            zv_printf(hex ? "*The %s isn't a Hex(%s).\n" : "*The %s isn't a Dec(%s).\n", noun, text);
        else
            zv_printf(hex ? "The %s isn't a Hex(%s).\n" : "The %s isn't a Dec(%s).\n", noun, text);
        return ZV_VALUE_REFUSED;
    }
    if (!zv_digits_fit((const char*)digits, hex ? 16 : 10, o->kind == ZV_KIND_NUMBER ? 0xFFFFFFFFu : 0xFFFFu)) {
        zv_printf("The %s value is out of range(%s).\n", o->name, text);
        return ZV_VALUE_REFUSED;
    }
    if (hex)
        STR_TO_HEX_U32(digits, out);
    else
        STR_TO_DEC_U32(digits, out);
    return ZV_VALUE_READY;
}

/* Step 10: the value options, in their order; the first bad value ends the
 * parse with 2. */
static unsigned int zv_parse_values(pci_dev_header_t* pci_head, zv_parse_t* ps)
{
    command_parameters_t* cmd = &pci_head->cmd;
    for (unsigned i = 0; i < ZV_VALUE_OPTIONS; i++) {
        const zv_value_option_t* o = &k_value_options[i];
        if ((o->flags & ZV_OPT_OTHER) && zv_has(ps, k_value_options[i - 1].name))
            continue;
        uint32_t v = 0;
        int st = zv_read_value(ps, cmd, o, &v);
        if (st == ZV_VALUE_REFUSED)
            return ZV_ERR_REFUSED;
        if (st != ZV_VALUE_READY)
            continue;
        if (o->check == ZV_CHECK_WIDTH && v != 1 && v != 2 && v != 4) {
            zv_printf("The %s parameter only supports 1(Byte),2(Word),4(Dword).\n", o->name);
            return ZV_ERR_REFUSED;
        }
        if (o->check == ZV_CHECK_BYTE && v > o->max) {
            zv_printf("The %s parameter only supports 1(Byte).\n", o->name);
            return ZV_ERR_REFUSED;
        }
        set_feature_config(cmd, o->bit, 1);
        uint8_t* field = (uint8_t*)cmd + o->field;
        if (o->width == 1)
            *field = (uint8_t)v;
        else if (o->width == 2)
            *(uint16_t*)field = (uint16_t)v;
        else
            *(uint32_t*)field = v;
        if (o->check == ZV_CHECK_CS && v > o->max) {
            zv_printf("No supported this ID(%d) at -csid item.\n", (int)v);
            return ZV_ERR_REFUSED;
        }
    }
    return ZV_OK;
}

/* -bdf names the adapter as -adid does, by where it sits instead of by its
 * number; one of the two, never both (which would win is no question the
 * user should have to ask).  The value must be a location as lspci writes
 * it: a misspelt one names no adapter and ends the run as no adapter does,
 * a malformed one is refused here. */
static unsigned int zv_parse_location(pci_dev_header_t* pci_head, zv_parse_t* ps)
{
    command_parameters_t* cmd = &pci_head->cmd;
    if (!zv_has(ps, ZV_LOCATION_OPTION))
        return ZV_OK;
    if (zv_has(ps, "-adid")) {
        zv_printf("-bdf and -adid both name the adapter: give one of them; nothing is done.\n");
        return ZV_ERR_REFUSED;
    }
    if (zv_fetch_value(ps, ZV_LOCATION_OPTION) != ZV_VALUE_READY)
        return ZV_ERR_REFUSED;
    if (zv_location_parse(ps->value, &cmd->para_bdf_domain, &cmd->para_bdf_bus, &cmd->para_bdf_dev,
                          &cmd->para_bdf_func) != 0) {
        zv_printf("The -bdf value isn't a PCI location(%s): write it as lspci does, BB:DD.F or DDDD:BB:DD.F.\n",
                  ps->value);
        return ZV_ERR_REFUSED;
    }
    set_feature_config(cmd, ZV_CMD_PARAMETERS_ADAPTER_LOCATION, 1);
    return ZV_OK;
}

/* ---- the words of the command line ---------------------------------------------- */

#define ZV_NO_BIT 0xFFu

/* The options without a value, and the feature bit each sets.  Of the
 * exclusive group only the first present counts (-v prints the version
 * banner); -cmds, -bp and the help words are looked at before the others. */
static const struct zv_switch_t {
    const char* name;
    uint8_t bit;
    uint8_t exclusive;
} k_switches[] = {
    {"-cmds", ZV_NO_BIT, 0},
    {"-bp", ZV_NO_BIT, 0},
    {"-help", ZV_NO_BIT, 0},
    {"-?", ZV_NO_BIT, 0},
    {"-h", ZV_NO_BIT, 0},
    {"-l", ZV_CMD_PARAMETERS_LIST_PCI_DEVICES, 0},
    {"-y", ZV_CMD_PARAMETERS_PASS, 0},
    {"-wpa", ZV_CMD_WIPE_WHOLE_CHIP, 1},
    {"-se", ZV_CMD_SECTORS_ERASE, 1},
    {"-ne", ZV_CMD_PARAMETERS_NO_SECTOR_ERASE, 1},
    {"-nochk", ZV_CMD_PARAMETERS_IGNORE_FILE_CHECKSUM, 1},
    {"-v", ZV_NO_BIT, 1},
    {"-r", ZV_CMD_PARAMETERS_READ_FLAG, 0},
    {"-w", ZV_CMD_PARAMETERS_WRITE_FLAG, 0},
    /* the second group: how an image write goes */
    {"-vfb", ZV_CMD_PARAMETERS_VERIFY, 2},   /* takes the file, as -wbf does */
    {"-plan", ZV_CMD_PARAMETERS_PLAN, 2},
    {"-full", ZV_CMD_PARAMETERS_FULL_WRITE, 2},
};
#define ZV_SWITCHES (sizeof(k_switches) / sizeof(k_switches[0]))

/* The first present option of an exclusive group (1 or 2), or null. */
static const char* zv_exclusive_first(zv_parse_t* ps, uint8_t group)
{
    for (unsigned i = 0; i < ZV_SWITCHES; i++) {
        if (k_switches[i].exclusive == group && zv_has(ps, k_switches[i].name))
            return k_switches[i].name;
    }
    return nullptr;
}

static int zv_in_list(const char* word, const char* const* list, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        if (zv_strcmp(word, list[i]) == 0)
            return 1;
    }
    return 0;
}

/* 1 when word is an option that takes a value. */
static int zv_takes_value(const char* word)
{
    for (unsigned i = 0; i < ZV_VALUE_OPTIONS; i++) {
        if (zv_strcmp(word, k_value_options[i].name) == 0)
            return 1;
    }
    return zv_in_list(word, k_file_options, sizeof(k_file_options) / sizeof(k_file_options[0])) ||
           zv_strcmp(word, ZV_LOCATION_OPTION) == 0;
}

/* Every word that begins with "-" must be an option of this tool (the word
 * after an option that takes a value is that value, whatever it looks
 * like): a misspelt option would otherwise turn a flash job into a run that
 * does nothing and ends with 0.  Other words are ignored. */
static unsigned int zv_check_words(zv_parse_t* ps)
{
    for (int i = 1; i < ps->argc; i++) {
        const char* word = ps->argv[i];
        if (!word || word[0] != '-')
            continue;
        if (zv_takes_value(word)) {
            i++;
            continue;
        }
        unsigned k = 0;
        while (k < ZV_SWITCHES && zv_strcmp(word, k_switches[k].name) != 0)
            k++;
        if (k < ZV_SWITCHES)
            continue;
        zv_printf("Unknown option %s: nothing is done (tavit -help lists the options).\n", word);
        return ZV_ERR_REFUSED;
    }
    return ZV_OK;
}

/* ---- the command the line selects ---------------------------------------------------- */

/* The commands in the order command execution tries them. */
enum zv_command_kind {
    ZV_COMMAND_NONE = 0,
    ZV_COMMAND_BAR,
    ZV_COMMAND_CONFIG,
    ZV_COMMAND_SPI,
    ZV_COMMAND_WIPE,
    ZV_COMMAND_ERASE,
    ZV_COMMAND_READ,
    ZV_COMMAND_WRITE,
    ZV_COMMAND_SCRIPT
};

static int zv_selected_command(pci_dev_header_t* pci_head)
{
    command_parameters_t* cmd = &pci_head->cmd;
    uint32_t files = pci_head->archive.file_settings;
    int addr = zv_feature(cmd, ZV_CMD_PARAMETERS_ADDRESS);
    int sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE);
    int data = zv_feature(cmd, ZV_CMD_PARAMETERS_DATA);

    if (addr && ((zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) && sz) ||
                 (zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) && data)))
        return ZV_COMMAND_BAR;
    if (addr && ((zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_READ) && sz) ||
                 (zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE) && data)))
        return ZV_COMMAND_CONFIG;
    if (zv_feature(cmd, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD) && sz &&
        (zv_feature(cmd, ZV_CMD_PARAMETERS_READ_FLAG) || (zv_feature(cmd, ZV_CMD_PARAMETERS_WRITE_FLAG) && data)))
        return ZV_COMMAND_SPI;
    if (zv_feature(cmd, ZV_CMD_WIPE_WHOLE_CHIP))
        return ZV_COMMAND_WIPE;
    if (zv_feature(cmd, ZV_CMD_SECTORS_ERASE) && addr)
        return ZV_COMMAND_ERASE;
    if ((files & ZV_FILE_DUMP_WRITE) && sz && addr)
        return ZV_COMMAND_READ;
    if ((files & ZV_FILE_IMAGE_READ) && addr)
        return ZV_COMMAND_WRITE;
    if ((files & ZV_FILE_SCRIPT_WRITE) &&
        (zv_feature(cmd, ZV_CMD_PARAMETERS_ADAPTER_ID) || zv_feature(cmd, ZV_CMD_PARAMETERS_ADAPTER_LOCATION)))
        return ZV_COMMAND_SCRIPT;
    return ZV_COMMAND_NONE;
}

/* The option word that names each command (the first present of a pair). */
static const char* zv_command_word(zv_parse_t* ps, int kind)
{
    switch (kind) {
    case ZV_COMMAND_BAR: return zv_has(ps, "-mmr") ? "-mmr" : "-mmw";
    case ZV_COMMAND_CONFIG: return zv_has(ps, "-pcir") ? "-pcir" : "-pciw";
    case ZV_COMMAND_SPI: return "-spicmd";
    case ZV_COMMAND_WIPE: return "-wpa";
    case ZV_COMMAND_ERASE: return "-se";
    case ZV_COMMAND_READ: return "-rfb";
    case ZV_COMMAND_WRITE: return zv_image_option(ps) ? zv_image_option(ps) : "-wbf";
    case ZV_COMMAND_SCRIPT: return "-getparm";
    default: return "";
    }
}

/* One line for what a command option lacks; 1 when one was printed. */
static int zv_report_missing(pci_dev_header_t* pci_head, zv_parse_t* ps)
{
    command_parameters_t* cmd = &pci_head->cmd;
    uint32_t files = pci_head->archive.file_settings;
    int addr = zv_feature(cmd, ZV_CMD_PARAMETERS_ADDRESS);
    int sz = zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE);
    int data = zv_feature(cmd, ZV_CMD_PARAMETERS_DATA);
    const char* opt = nullptr;
    const char* need = nullptr;

    if (zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) || zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_READ)) {
        opt = zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_READ) ? "-mmr" : "-pcir";
        need = !addr ? (!sz ? "-addr and -sz" : "-addr") : "-sz";
    } else if (zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) || zv_feature(cmd, ZV_CMD_PARAMETERS_PCICFG_WRITE)) {
        opt = zv_feature(cmd, ZV_CMD_PARAMETERS_MEMORY_WRITE) ? "-mmw" : "-pciw";
        need = !addr ? (!data ? "-addr and -data" : "-addr") : "-data";
    } else if (zv_feature(cmd, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD)) {
        opt = "-spicmd";
        if (!sz)
            need = "-sz";
        else if (!zv_feature(cmd, ZV_CMD_PARAMETERS_READ_FLAG) && !zv_feature(cmd, ZV_CMD_PARAMETERS_WRITE_FLAG))
            need = "-r or -w";
        else
            need = "-data with -w";
    } else if (zv_feature(cmd, ZV_CMD_SECTORS_ERASE)) {
        opt = "-se";
        need = "-addr";
    } else if (files & ZV_FILE_IMAGE_READ) {
        opt = zv_feature(cmd, ZV_CMD_PARAMETERS_VERIFY) ? "-vfb" : "-wbf";
        need = "-addr";
    } else if (files & ZV_FILE_DUMP_WRITE) {
        opt = "-rfb";
        need = !addr ? (!sz ? "-addr and -sz" : "-addr") : "-sz";
    } else if (files & ZV_FILE_SCRIPT_WRITE) {
        opt = "-getparm";
        need = "-adid or -bdf";
    } else if (zv_feature(cmd, ZV_CMD_PARAMETERS_READ_FLAG) || zv_feature(cmd, ZV_CMD_PARAMETERS_WRITE_FLAG)) {
        opt = zv_feature(cmd, ZV_CMD_PARAMETERS_READ_FLAG) ? "-r" : "-w";
        need = "-spicmd";
    }
    if (opt == nullptr)
        return 0;
    (void)ps;
    zv_printf("The %s option needs %s: nothing is done.\n", opt, need);
    return 1;
}

/* Names an option that the precedence rules leave without effect. */
static void zv_report_ignored(const char* opt, const char* winner)
{
    zv_printf("%s is ignored: %s takes precedence.\n", opt, winner);
}

/* After the values and the file: the command line must select a command
 * (or the listing, or the version banner), every option it cancels is named
 * in one line, and a few combinations that would run and do nothing useful
 * are refused. */
static unsigned int zv_check_command(pci_dev_header_t* pci_head, zv_parse_t* ps);

unsigned int zv_check_command_line(pci_dev_header_t* pci_head)
{
    zv_parse_t ps;
    ps.argc = (int)pci_head->cmd.argc;
    ps.argv = pci_head->cmd.argv;
    zv_memset(ps.value, 0, sizeof(ps.value));
    if (ps.argv == nullptr)
        ps.argc = 0;
    return zv_check_command(pci_head, &ps);
}

static unsigned int zv_check_command(pci_dev_header_t* pci_head, zv_parse_t* ps)
{
    command_parameters_t* cmd = &pci_head->cmd;
    file_header_t* archive = &pci_head->archive;
    int kind = zv_selected_command(pci_head);
    int listing = zv_feature(cmd, ZV_CMD_PARAMETERS_LIST_PCI_DEVICES) && kind != ZV_COMMAND_SCRIPT;

    /* the exclusive groups: only the first present of each counts */
    const char* firsts[3] = {nullptr, zv_exclusive_first(ps, 1), zv_exclusive_first(ps, 2)};

    /* A line without any command option runs as it always did (the adapter
     * is found and shown, and command execution says that nothing was
     * asked); one that names a command but lacks a part of it is refused. */
    if (kind == ZV_COMMAND_NONE && !listing && zv_report_missing(pci_head, ps))
        return ZV_ERR_REFUSED;

    for (unsigned i = 0; i < ZV_SWITCHES; i++) {
        const char* word = k_switches[i].name;
        const char* first = firsts[k_switches[i].exclusive];
        if (k_switches[i].exclusive && word != first && zv_has(ps, word))
            zv_report_ignored(word, first);
    }
    /* pairs of which the first present counts */
    static const char* const pairs[4][2] = {
        {"-mmr", "-mmw"}, {"-pcir", "-pciw"}, {"-skaddr0", "-skaddr1"}, {"-sksz0", "-sksz1"}};
    for (int i = 0; i < 4; i++) {
        if (zv_has(ps, pairs[i][0]) && zv_has(ps, pairs[i][1]))
            zv_report_ignored(pairs[i][1], pairs[i][0]);
    }
    /* the files: -wbf (or -vfb) before -rfb before -getparm */
    const char* image_opt = zv_image_option(ps);
    if (image_opt || zv_has(ps, "-rfb")) {
        const char* file_first = image_opt ? image_opt : "-rfb";
        if (image_opt && zv_has(ps, "-rfb"))
            zv_report_ignored("-rfb", image_opt);
        if (zv_has(ps, "-getparm"))
            zv_report_ignored("-getparm", file_first);
    }
    /* the other commands the line names */
    /* (the listing names only complete commands it cancels: a lone -mmr
     * beside -l merely keeps the flash from being brought up) */
    const char* winner = listing ? "-l" : zv_command_word(ps, kind);
    for (int k = ZV_COMMAND_BAR; k <= ZV_COMMAND_SCRIPT && kind != ZV_COMMAND_NONE; k++) {
        if (k == kind && !listing)
            continue;
        const char* word = zv_command_word(ps, k);
        if (!zv_has(ps, word))
            continue;
        if (k == ZV_COMMAND_ERASE && zv_has(ps, "-wpa"))
            continue;   /* already named with its group */
        if (k == ZV_COMMAND_READ && !(archive->file_settings & ZV_FILE_DUMP_WRITE))
            continue;   /* already named with the files */
        if (k == ZV_COMMAND_SCRIPT && !(archive->file_settings & ZV_FILE_SCRIPT_WRITE))
            continue;
        if (k == ZV_COMMAND_WRITE && kind == ZV_COMMAND_ERASE && !listing) {
            zv_printf("-wbf is not written: -se takes precedence (the image only sizes the erase).\n");
            continue;
        }
        zv_report_ignored(word, winner);
    }

    /* -vfb, -plan and -full belong to an image write (-vfb and -plan only
     * read: a -ne beside them changes nothing) */
    if (firsts[2] != nullptr && kind == ZV_COMMAND_NONE && !listing) {
        zv_printf("%s needs an image write: -wbf FILE -addr ADDRESS.\n", firsts[2]);
        return ZV_ERR_REFUSED;
    }
    if (firsts[2] != nullptr && (kind != ZV_COMMAND_WRITE || listing))
        zv_report_ignored(firsts[2], winner);
    if (kind == ZV_COMMAND_SPI && !listing && (cmd->para_sz < 1 || cmd->para_sz > 4)) {
        zv_printf("The -sz value of -spicmd must be 1 to 4 (%lu).\n", (unsigned long)cmd->para_sz);
        return ZV_ERR_REFUSED;
    }
    if (kind == ZV_COMMAND_WRITE && !listing) {
        uint32_t ofs = zv_feature(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT) ? cmd->para_file_offset : 0;
        int empty = archive->file_sz == 0 || (zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE) && cmd->para_sz == 0) ||
                    (!zv_feature(cmd, ZV_CMD_PARAMETERS_SIZE) && ofs == archive->file_sz);
        if (empty) {
            zv_printf("The image %s has nothing to write (0 bytes): nothing is done.\n", archive->name);
            return ZV_ERR_REFUSED;
        }
    }
    return ZV_OK;
}

/* Size of an open file, positioned back at its start; -1 when unknown. */
static int64_t zv_file_size(zv_file_t* fp)
{
    if (zv_fseek(fp, 0, ZV_SEEK_END) != 0)
        return -1;
    int64_t size = zv_ftell(fp);
    if (zv_fseek(fp, 0, ZV_SEEK_SET) != 0)
        return -1;
    return size;
}

/* Step 11: at most one file: the image (-wbf), else the dump (-rfb), else
 * the parameter script (-getparm). */
static unsigned int zv_open_run_file(pci_dev_header_t* pci_head, zv_parse_t* ps)
{
    file_header_t* archive = &pci_head->archive;
    archive->file_settings = 0;
    archive->file_sz = 0;
    archive->file = nullptr;
    archive->name = nullptr;

    const char* image_opt = zv_image_option(ps);
    if (image_opt && zv_has(ps, "-wbf") && zv_has(ps, "-vfb")) {
        zv_printf("-vfb compares the flash with a file and -wbf writes one: give one of them.\n");
        return ZV_ERR_REFUSED;
    }
    int idx = image_opt ? zv_has(ps, image_opt) : 0;
    if (idx) {
        char* name = zv_option_word(ps, image_opt, idx);
        if (!name)
            return ZV_ERR_REFUSED;
        zv_file_t* fp = zv_fopen(name, "rb");
        if (!fp) {
            zv_printf("-if:The %s file can't open.\n", name);
            return ZV_ERR_REFUSED;
        }
        int64_t size = zv_file_size(fp);
        if (size < 0) {
            zv_fclose(fp);
            zv_printf("-if:The %s file can't open.\n", name);
            return ZV_ERR_REFUSED;
        }
        /* sizes and addresses are 32-bit: a bigger image cannot be described */
        if ((uint64_t)size > 0xFFFFFFFFull) {
            zv_fclose(fp);
            zv_printf("%s:The %s file is too big(4 GiB or more).\n", image_opt, name);
            return ZV_ERR_REFUSED;
        }
        archive->file_sz = (uint32_t)size;
        zv_printf(">>The file name is %s and its size is %lu.\n", name, (unsigned long)archive->file_sz);
        archive->file = fp;
        archive->name = name;
        archive->file_settings |= ZV_FILE_IMAGE_READ;
        return ZV_OK;
    }

    /* The output files are only named here: the command that writes one
     * creates it when it runs, so that a refused command, a run without
     * adapter or a declined confirmation leaves a file of that name as it
     * was. */
    static const struct {
        const char* opt;
        uint32_t setting;
    } outputs[2] = {
        {"-rfb", ZV_FILE_DUMP_WRITE},
        {"-getparm", ZV_FILE_SCRIPT_WRITE},
    };
    for (int i = 0; i < 2; i++) {
        idx = zv_has(ps, outputs[i].opt);
        if (!idx)
            continue;
        char* name = zv_option_word(ps, outputs[i].opt, idx);
        if (!name)
            return ZV_ERR_REFUSED;
        if (name[0] == '\0') {
            zv_printf(">>The %s file can't open.\n", name);
            return ZV_ERR_REFUSED;
        }
        archive->file_sz = 0;
        archive->name = name;
        archive->file_settings |= outputs[i].setting;
        return ZV_OK;
    }
    return ZV_OK;
}

/* The chip list is looked for in the working directory, then in the folder
 * of the program file, then in the installed program's data folder: the
 * first one that opens is used.  These three places and no other: the list
 * sets the opcodes sent to the chip. */
#define ZV_SPI_LIST_PLACES 3
#define ZV_SPI_LIST_PATH_MAX 512

static const char* const k_spi_list_places[ZV_SPI_LIST_PLACES] = {
    "the working directory",
    "the program's folder",
    "the installed data folder",
};

/* The path of place i in path (ZV_SPI_LIST_PATH_MAX bytes); false when the
 * platform has no such folder. */
static bool zv_spi_list_path(unsigned i, char* path)
{
    if (i == 0) {
        zv_strcpy(path, SPI_LIST_FILE_NAME);
        return true;
    }
    if (zv_data_folder(i - 1, path, ZV_SPI_LIST_PATH_MAX) != 0)
        return false;
    return zv_strlcat(path, SPI_LIST_FILE_NAME, ZV_SPI_LIST_PATH_MAX) < ZV_SPI_LIST_PATH_MAX;
}

/* Step 12: loads spilist.bin into the context when it holds a valid list. */
static unsigned int zv_load_spi_list(pci_dev_header_t* pci_head)
{
    /* not from the heap: on a machine short of memory the heap is for the
     * list itself, and its refusal says so */
    static char s_path[ZV_SPI_LIST_PATH_MAX];
    char* path = s_path;
    zv_file_t* fp = nullptr;
    /* A list needs a page of memory at least: a heap without it is said as
     * such, not as a list that cannot be opened (which is what the file
     * layer's own refusal would look like). */
    void* room = zv_malloc((SPI_LIST_PAGE_SIZE + ZV_SPI_LIST_BUF_UNIT - 1) / ZV_SPI_LIST_BUF_UNIT * ZV_SPI_LIST_BUF_UNIT);
    if (!room) {
        zv_printf("*tmp_buffer==> resource is not enough(0x%lx).\n",
                  (unsigned long)((SPI_LIST_PAGE_SIZE + 1023u) / 1024u * 1024u));
        return ZV_ERR_NOMEM;
    }
    zv_free(room);
    unsigned place = 0;
    for (; place < ZV_SPI_LIST_PLACES && !fp; place++) {
        if (zv_spi_list_path(place, path))
            fp = zv_fopen(path, "rb");
    }
    if (!fp) {
        zv_printf("The %s file can't open.\n", SPI_LIST_FILE_NAME);
        zv_printf("It was looked for in the working directory");
        for (unsigned i = 1; i < ZV_SPI_LIST_PLACES; i++)
            if (zv_data_folder(i - 1, path, ZV_SPI_LIST_PATH_MAX) == 0)
                zv_printf(", in %s", path);
        zv_printf(".\n");
        return ZV_ERR_REFUSED;
    }
    const bool listing = zv_feature(&pci_head->cmd, ZV_CMD_PARAMETERS_LIST_PCI_DEVICES);
    if (listing)
        zv_printf("Chip list: %s (%s", path, k_spi_list_places[place - 1]);

    int64_t size = zv_file_size(fp);
    /* a file shorter than one page is not a list */
    if (size < (int64_t)SPI_LIST_PAGE_SIZE) {
        zv_fclose(fp);
        if (listing)
            zv_printf(", not a valid list).\n");
        return ZV_OK;
    }

    uint64_t buf_sz = ((uint64_t)size + ZV_SPI_LIST_BUF_UNIT - 1) / ZV_SPI_LIST_BUF_UNIT * ZV_SPI_LIST_BUF_UNIT;
    void* buf = nullptr;
    if (buf_sz <= (uint64_t)(size_t)-1)
        buf = zv_malloc((size_t)buf_sz);
    if (!buf) {
        uint64_t k = ((uint64_t)size + 1023u) / 1024u * 1024u;
        if (listing)
            zv_printf(", not loaded).\n");
        zv_printf("*tmp_buffer==> resource is not enough(0x%lx).\n", (unsigned long)k);
        zv_fclose(fp);
        return ZV_ERR_NOMEM;   /* the run would go on without a chip list */
    }
    zv_memset(buf, 0, (unsigned long)buf_sz);

    size_t got = zv_fread(buf, 1, (size_t)size, fp);
    zv_fclose(fp);
    /* only a whole page that was really read is looked at */
    uint16_t chips = got < SPI_LIST_PAGE_SIZE ? 0 : zv_init_get_flashchip_num(buf);
    if (listing) {
        uint16_t all = chips ? spi_list_chip_total(buf, got, chips) : 0;
        if (chips)
            zv_printf(", %u chip%s).\n", (unsigned)all, all == 1 ? "" : "s");
        else
            zv_printf(", not a valid list).\n");
    }
    if (chips == 0) {
        zv_free(buf);
        return ZV_OK;
    }
    pci_head->spi_fla_list = buf;
    pci_head->spi_list_pages = spi_list_usable_pages(buf, got);
    return ZV_OK;
}

unsigned int process_file_fun(void* _pci_head_ptr, int argc, char** argv)
{
    pci_dev_header_t* pci_head = static_cast<pci_dev_header_t*>(_pci_head_ptr);
    if (!pci_head)
        return ZV_ERR_NOCTX;
    command_parameters_t* cmd = &pci_head->cmd;

    cmd->settings_low = 0;
    cmd->settings_high = 0;
    cmd->para_addr = 0;
    cmd->para_sz = 0;
    cmd->para_file_offset = 0;

    zv_parse_t ps;
    ps.argc = argv ? argc : 0;
    ps.argv = argv;
    zv_memset(ps.value, 0, sizeof(ps.value));

    if (zv_has(&ps, "-cmds")) {
        zv_print_cmd_list();
        return ZV_ERR_INFO;
    }

    int bp = zv_has(&ps, "-bp");
    if (bp)
        g_screen_by_page_dumping_set = 1;

    int help = zv_has(&ps, "-help") || zv_has(&ps, "-?") || zv_has(&ps, "-h");
    if (help && (argc == 2 || (argc == 3 && bp))) {
        help_strings();
        set_feature_config(cmd, ZV_CMD_PARAMETERS_HELP_FLAG, 1);
        return ZV_ERR_INFO;
    }
    if (zv_check_words(&ps) != ZV_OK)
        return ZV_ERR_REFUSED;

    cmd->argc = (uint32_t)(argc > 0 ? argc : 0);
    cmd->argv = argv;

    if (help)
        set_feature_config(cmd, ZV_CMD_PARAMETERS_HELP_FLAG, 1);
    const char* firsts[3] = {nullptr, zv_exclusive_first(&ps, 1), zv_exclusive_first(&ps, 2)};
    for (unsigned i = 0; i < ZV_SWITCHES; i++) {
        const zv_switch_t* sw = &k_switches[i];
        if (sw->exclusive ? sw->name != firsts[sw->exclusive] : !zv_has(&ps, sw->name))
            continue;
        if (sw->bit != ZV_NO_BIT)
            set_feature_config(cmd, sw->bit, 1);
        else if (sw->exclusive)
            zv_print_version();
    }

    unsigned int status = zv_parse_values(pci_head, &ps);
    if (status == ZV_OK)
        status = zv_parse_location(pci_head, &ps);
    if (status != ZV_OK)
        return status;

    status = zv_open_run_file(pci_head, &ps);
    if (status != ZV_OK)
        return status;


    return zv_load_spi_list(pci_head);
}
