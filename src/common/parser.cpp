/*
 * Command-line parser: fills the parsed parameters and feature bits of the
 * tool context, opens the one file of the run and loads the SPI flash chip
 * list spilist.bin.
 */
#include "uefi_spi.h"
#include "zv_funs.h"
#include "zv_help.h"
#include "zv_parser.h"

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

static int zv_out_of_range(const char* opt, const char* value)
{
    zv_printf("The %s value is out of range(%s).\n", opt, value);
    return ZV_VALUE_REFUSED;
}

/* How a value message takes its arguments. */
enum zv_msg_args {
    ZV_MSG_VALUE = 0,        /* the value text */
    ZV_MSG_NAME_VALUE = 1,   /* the option's name, then the value text */
    ZV_MSG_VALUE_VALUE = 2   /* the value text twice */
};

/* Prints one of this file's value messages (all of them constant formats
 * with one or two %s). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static void zv_value_msg(const char* fmt, int args, const char* opt, const char* value)
{
    if (args == ZV_MSG_VALUE)
        zv_printf(fmt, value);
    else if (args == ZV_MSG_NAME_VALUE)
        zv_printf(fmt, opt, value);
    else
        zv_printf(fmt, value, value);
}
#pragma GCC diagnostic pop

/* A number: "0x"/"0X" and hexadecimal digits, or decimal digits; 32 bits.
 * hex_msg is printed for a bad prefixed value, dec_msg for another. */
static int zv_read_number(zv_parse_t* ps, const char* opt, uint32_t* out, const char* hex_msg,
                          const char* dec_msg, int args)
{
    int st = zv_fetch_value(ps, opt);
    if (st != ZV_VALUE_READY)
        return st;
    unsigned char* text = (unsigned char*)ps->value;
    if (zv_has_hex_prefix(ps->value)) {
        /* "0x" alone has no digits: it is no number (taking it as 0 would
         * send a typo to address 0) */
        if (str_isxdigit(text + 2) || text[2] == '\0') {
            zv_value_msg(hex_msg, args, opt, ps->value);
            return ZV_VALUE_REFUSED;
        }
        if (!zv_digits_fit(ps->value + 2, 16, 0xFFFFFFFFu))
            return zv_out_of_range(opt, ps->value);
        STR_TO_HEX_U32(text + 2, out);
    } else {
        if (str_isdigit(text) || text[0] == '\0') {
            zv_value_msg(dec_msg, args, opt, ps->value);
            return ZV_VALUE_REFUSED;
        }
        if (!zv_digits_fit(ps->value, 10, 0xFFFFFFFFu))
            return zv_out_of_range(opt, ps->value);
        STR_TO_DEC_U32(text, out);
    }
    return ZV_VALUE_READY;
}

/* A PCI identifier: always hexadecimal, with or without "0x"; 16 bits. */
static int zv_read_ident(zv_parse_t* ps, const char* opt, uint16_t* out, const char* hex_msg,
                         const char* star_msg)
{
    int st = zv_fetch_value(ps, opt);
    if (st != ZV_VALUE_READY)
        return st;
    int prefixed = zv_has_hex_prefix(ps->value);
    char* digits = ps->value + (prefixed ? 2 : 0);
    if (str_isxdigit((unsigned char*)digits) || digits[0] == '\0') {
        zv_value_msg(prefixed ? hex_msg : star_msg, ZV_MSG_VALUE, opt, ps->value);
        return ZV_VALUE_REFUSED;
    }
    if (!zv_digits_fit(digits, 16, 0xFFFFu))
        return zv_out_of_range(opt, ps->value);
    uint32_t v = 0;
    STR_TO_HEX_U32((unsigned char*)digits, &v);
    *out = (uint16_t)v;
    return ZV_VALUE_READY;
}

/* A decimal number of 16 bits (adapter number, chip select). */
static int zv_check_dec16(zv_parse_t* ps, const char* opt, uint16_t* out, const char* msg)
{
    unsigned char* text = (unsigned char*)ps->value;
    if (str_isdigit(text) || text[0] == '\0') {
        zv_value_msg(msg, ZV_MSG_VALUE, opt, ps->value);
        return ZV_VALUE_REFUSED;
    }
    if (!zv_digits_fit(ps->value, 10, 0xFFFFu))
        return zv_out_of_range(opt, ps->value);
    uint32_t v = 0;
    STR_TO_DEC_U32(text, &v);
    *out = (uint16_t)v;
    return ZV_VALUE_READY;
}

#define ZV_CHECK(expr)                        \
    do {                                      \
        int zv_st_ = (expr);                  \
        if (zv_st_ == ZV_VALUE_REFUSED)       \
            return ZV_ERR_REFUSED;            \
        ready = (zv_st_ == ZV_VALUE_READY);   \
    } while (0)

/* Step 10: the value options, in their order; the first bad value ends the
 * parse with 2. */
static unsigned int zv_parse_values(pci_dev_header_t* pci_head, zv_parse_t* ps)
{
    command_parameters_t* cmd = &pci_head->cmd;
    int ready = 0;
    uint32_t v = 0;

    /* -adid: decimal, or ALL */
    ZV_CHECK(zv_fetch_value(ps, "-adid"));
    if (ready) {
        uint16_t id = 0;
        if (zv_strcmp(ps->value, "ALL") == 0) {
            set_feature_config(cmd, ZV_CMD_PARAMETERS_ALL_ADAPTERS, 1);
        } else if (zv_check_dec16(ps, "-adid", &id, "The Adapter ID isn't a Dec(%s).\n") != ZV_VALUE_READY) {
            return ZV_ERR_REFUSED;
        }
        set_feature_config(cmd, ZV_CMD_PARAMETERS_ADAPTER_ID, 1);
        cmd->para_adid = id;
    }

    uint16_t ident = 0;
    ZV_CHECK(zv_read_ident(ps, "-cvid", &ident, "The Vendor ID isn't a Hex(%s).\n",
                           "*The Vendor ID isn't a Hex(%s).\n"));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_CHECKING_VENDOR_ID, 1);
        cmd->para_cvid = ident;
    }
    ZV_CHECK(zv_read_ident(ps, "-cdid", &ident, "The Device ID isn't a Hex(%s).\n",
                           "*The Device ID isn't a Hex(%s).\n"));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_CHECKING_DEVICE_ID, 1);
        cmd->para_cdid = ident;
    }
    ZV_CHECK(zv_read_ident(ps, "-csvid", &ident, "The Sub Vendor ID isn't a Hex(%s).\n",
                           "*The Sub Vendor ID isn't a Hex(%s).\n"));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_CHECKING_SUB_VENDOR_ID, 1);
        cmd->para_csvid = ident;
    }
    ZV_CHECK(zv_read_ident(ps, "-csdid", &ident, "The Sub Device ID isn't a Hex(%s).\n",
                           "*The Sub Device ID isn't a Hex(%s).\n"));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_CHECKING_SUB_DEVICE_ID, 1);
        cmd->para_csdid = ident;
    }

    /* -csid: decimal, 0 or 1 */
    ZV_CHECK(zv_fetch_value(ps, "-csid"));
    if (ready) {
        uint16_t cs = 0;
        if (zv_check_dec16(ps, "-csid", &cs, "*The CS ID isn't a Dec(%s).\n") != ZV_VALUE_READY)
            return ZV_ERR_REFUSED;
        set_feature_config(cmd, ZV_CMD_PARAMETERS_CHIP_SELSCT_ID, 1);
        cmd->para_csid = cs;
        if (cs > 1) {
            zv_printf("No supported this ID(%d) at -csid item.\n", (int)cs);
            return ZV_ERR_REFUSED;
        }
    }

    ZV_CHECK(zv_read_number(ps, "-addr", &v, "The address value isn't a Hex(%s).\n",
                            "The address value isn't a Dec(%s).\n", ZV_MSG_VALUE));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_ADDRESS, 1);
        cmd->para_addr = v;
    }
    ZV_CHECK(zv_read_number(ps, "-sz", &v, "The size value isn't a Hex(%s).\n",
                            "The size value isn't a Dec(%s).\n", ZV_MSG_VALUE));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_SIZE, 1);
        cmd->para_sz = v;
    }
    ZV_CHECK(zv_read_number(ps, "-ifos", &v, "The value of input file offset isn't a Hex(%s).\n",
                            "The value of input file offset isn't a Dec(%s).\n", ZV_MSG_VALUE));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_FILE_OFFSET_INPUT, 1);
        cmd->para_file_offset = v;
    }

    /* skip region: -skaddr0, else -skaddr1; -sksz0, else -sksz1 */
    {
        int region = zv_has(ps, "-skaddr0") ? 0 : 1;
        ZV_CHECK(zv_read_number(ps, region == 0 ? "-skaddr0" : "-skaddr1", &v,
                                "The value of input skip offset isn't a Hex(%s).\n",
                                "The value of input skip offset isn't a Dec(%s).\n", ZV_MSG_VALUE));
        if (ready) {
            set_feature_config(cmd, region == 0 ? ZV_CMD_PARAMETERS_SKIP_ADDRESS_0 : ZV_CMD_PARAMETERS_SKIP_ADDRESS_1, 1);
            cmd->para_skip_addr[region] = v;
        }
        region = zv_has(ps, "-sksz0") ? 0 : 1;
        ZV_CHECK(zv_read_number(ps, region == 0 ? "-sksz0" : "-sksz1", &v,
                                "The value of input skip size isn't a Hex(%s).\n",
                                "The value of input skip size isn't a Dec(%s).\n", ZV_MSG_VALUE));
        if (ready) {
            set_feature_config(cmd, region == 0 ? ZV_CMD_PARAMETERS_SKIP_SIZE_0 : ZV_CMD_PARAMETERS_SKIP_SIZE_1, 1);
            cmd->para_skip_sz[region] = v;
        }
    }

    ZV_CHECK(zv_read_number(ps, "-data", &v, "The data value isn't a Hex(%s).\n",
                            "The data value isn't a Dec(%s).\n", ZV_MSG_VALUE));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_DATA, 1);
        cmd->para_data = v;
    }

    /* access width: -mmr, else -mmw; then -pcir, else -pciw */
    static const struct {
        const char* first;
        const char* second;
        uint16_t first_bit;
        uint16_t second_bit;
    } widths[2] = {
        {"-mmr", "-mmw", ZV_CMD_PARAMETERS_MEMORY_READ, ZV_CMD_PARAMETERS_MEMORY_WRITE},
        {"-pcir", "-pciw", ZV_CMD_PARAMETERS_PCICFG_READ, ZV_CMD_PARAMETERS_PCICFG_WRITE},
    };
    for (int w = 0; w < 2; w++) {
        int first = zv_has(ps, widths[w].first) != 0;
        const char* opt = first ? widths[w].first : widths[w].second;
        ZV_CHECK(zv_read_number(ps, opt, &v, "The %s isn't a Hex(%s).\n", "The %s isn't a Dec(%s).\n", ZV_MSG_NAME_VALUE));
        if (ready) {
            if (v != 1 && v != 2 && v != 4) {
                zv_printf("The %s parameter only supports 1(Byte),2(Word),4(Dword).\n", opt);
                return ZV_ERR_REFUSED;
            }
            set_feature_config(cmd, first ? widths[w].first_bit : widths[w].second_bit, 1);
            cmd->para_offset_type = (uint16_t)v;
        }
    }

    /* bytes: -ckdata, -filldata (the messages show the value word twice) */
    static const struct {
        const char* opt;
        uint16_t bit;
    } bytes[2] = {
        {"-ckdata", ZV_CMD_PARAMETERS_CHECK_DATA},
        {"-filldata", ZV_CMD_PARAMETERS_FILL_DATA},
    };
    for (int b = 0; b < 2; b++) {
        ZV_CHECK(zv_read_number(ps, bytes[b].opt, &v, "The %s isn't a Hex(%s).\n", "The %s isn't a Dec(%s).\n",
                                ZV_MSG_VALUE_VALUE));
        if (ready) {
            if (v > 0xFF) {
                zv_printf("The %s parameter only supports 1(Byte).\n", bytes[b].opt);
                return ZV_ERR_REFUSED;
            }
            set_feature_config(cmd, bytes[b].bit, 1);
            if (b == 0)
                cmd->para_check_data = (uint8_t)v;
            else
                cmd->para_fill_data = (uint8_t)v;
        }
    }

    ZV_CHECK(zv_read_number(ps, "-spicmd", &v, "The %s isn't a Hex(%s).\n", "The %s isn't a Dec(%s).\n",
                            ZV_MSG_VALUE_VALUE));
    if (ready) {
        set_feature_config(cmd, ZV_CMD_PARAMETERS_EXT_SPI_ACCESS_SPI_CMD, 1);
        cmd->para_spi_cmd = v;
    }

    return ZV_OK;
}

/* ---- the words of the command line ---------------------------------------------- */

static const char* const k_switches[] = {
    "-cmds", "-bp", "-help", "-?", "-h", "-l", "-y", "-wpa", "-se", "-ne", "-nochk", "-v", "-r", "-w",
};
static const char* const k_value_options[] = {
    "-adid", "-cvid", "-cdid", "-csvid", "-csdid", "-csid", "-addr", "-sz", "-ifos",
    "-skaddr0", "-skaddr1", "-sksz0", "-sksz1", "-data", "-mmr", "-mmw", "-pcir", "-pciw",
    "-ckdata", "-filldata", "-spicmd", "-wbf", "-rfb", "-getparm",
};

static int zv_in_list(const char* word, const char* const* list, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        if (zv_strcmp(word, list[i]) == 0)
            return 1;
    }
    return 0;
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
        if (zv_in_list(word, k_value_options, sizeof(k_value_options) / sizeof(k_value_options[0]))) {
            i++;
            continue;
        }
        if (zv_in_list(word, k_switches, sizeof(k_switches) / sizeof(k_switches[0])))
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
    if ((files & ZV_FILE_SCRIPT_WRITE) && zv_feature(cmd, ZV_CMD_PARAMETERS_ADAPTER_ID))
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
    case ZV_COMMAND_WRITE: return "-wbf";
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
        opt = "-wbf";
        need = "-addr";
    } else if (files & ZV_FILE_DUMP_WRITE) {
        opt = "-rfb";
        need = !addr ? (!sz ? "-addr and -sz" : "-addr") : "-sz";
    } else if (files & ZV_FILE_SCRIPT_WRITE) {
        opt = "-getparm";
        need = "-adid";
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

    /* the exclusive group: only the first present counts */
    static const char* const group[5] = {"-wpa", "-se", "-ne", "-nochk", "-v"};
    const char* first = nullptr;
    for (int i = 0; i < 5 && first == nullptr; i++) {
        if (zv_has(ps, group[i]))
            first = group[i];
    }

    /* A line without any command option runs as it always did (the adapter
     * is found and shown, and command execution says that nothing was
     * asked); one that names a command but lacks a part of it is refused. */
    if (kind == ZV_COMMAND_NONE && !listing && zv_report_missing(pci_head, ps))
        return ZV_ERR_REFUSED;

    for (int i = 0; i < 5; i++) {
        if (zv_has(ps, group[i]) && zv_strcmp(group[i], first) != 0)
            zv_report_ignored(group[i], first);
    }
    /* pairs of which the first present counts */
    static const char* const pairs[4][2] = {
        {"-mmr", "-mmw"}, {"-pcir", "-pciw"}, {"-skaddr0", "-skaddr1"}, {"-sksz0", "-sksz1"}};
    for (int i = 0; i < 4; i++) {
        if (zv_has(ps, pairs[i][0]) && zv_has(ps, pairs[i][1]))
            zv_report_ignored(pairs[i][1], pairs[i][0]);
    }
    /* the files: -wbf before -rfb before -getparm */
    if (zv_has(ps, "-wbf") || zv_has(ps, "-rfb")) {
        const char* file_first = zv_has(ps, "-wbf") ? "-wbf" : "-rfb";
        if (zv_has(ps, "-wbf") && zv_has(ps, "-rfb"))
            zv_report_ignored("-rfb", "-wbf");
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

    int idx = zv_has(ps, "-wbf");
    if (idx) {
        char* name = zv_option_word(ps, "-wbf", idx);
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
            zv_printf("-wbf:The %s file is too big(4 GiB or more).\n", name);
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

/* Step 12: loads spilist.bin into the context when it holds a valid list. */
static unsigned int zv_load_spi_list(pci_dev_header_t* pci_head)
{
    zv_file_t* fp = zv_fopen(SPI_LIST_FILE_NAME, "rb");
    if (!fp) {
        zv_printf("The %s file can't open.\n", SPI_LIST_FILE_NAME);
        return ZV_ERR_REFUSED;
    }

    int64_t size = zv_file_size(fp);
    /* a file shorter than one page is not a list */
    if (size < (int64_t)SPI_LIST_PAGE_SIZE) {
        zv_fclose(fp);
        return ZV_OK;
    }

    uint64_t buf_sz = ((uint64_t)size + ZV_SPI_LIST_BUF_UNIT - 1) / ZV_SPI_LIST_BUF_UNIT * ZV_SPI_LIST_BUF_UNIT;
    void* buf = nullptr;
    if (buf_sz <= (uint64_t)(size_t)-1)
        buf = zv_malloc((size_t)buf_sz);
    if (!buf) {
        uint64_t k = ((uint64_t)size + 1023u) / 1024u * 1024u;
        zv_printf("*tmp_buffer==> resource is not enough(0x%lx).\n", (unsigned long)k);
        zv_fclose(fp);
        return ZV_OK;
    }
    zv_memset(buf, 0, (unsigned long)buf_sz);

    size_t got = zv_fread(buf, 1, (size_t)size, fp);
    zv_fclose(fp);
    /* only a whole page that was really read is looked at */
    if (got < SPI_LIST_PAGE_SIZE || zv_init_get_flashchip_num(buf) == 0) {
        zv_free(buf);
        return ZV_OK;
    }
    pci_head->spi_fla_list = buf;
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
    if (zv_has(&ps, "-l"))
        set_feature_config(cmd, ZV_CMD_PARAMETERS_LIST_PCI_DEVICES, 1);
    if (zv_has(&ps, "-y"))
        set_feature_config(cmd, ZV_CMD_PARAMETERS_PASS, 1);

    if (zv_has(&ps, "-wpa"))
        set_feature_config(cmd, ZV_CMD_WIPE_WHOLE_CHIP, 1);
    else if (zv_has(&ps, "-se"))
        set_feature_config(cmd, ZV_CMD_SECTORS_ERASE, 1);
    else if (zv_has(&ps, "-ne"))
        set_feature_config(cmd, ZV_CMD_PARAMETERS_NO_SECTOR_ERASE, 1);
    else if (zv_has(&ps, "-nochk"))
        set_feature_config(cmd, ZV_CMD_PARAMETERS_IGNORE_FILE_CHECKSUM, 1);
    else if (zv_has(&ps, "-v"))
        zv_print_version();

    if (zv_has(&ps, "-r"))
        set_feature_config(cmd, ZV_CMD_PARAMETERS_READ_FLAG, 1);
    if (zv_has(&ps, "-w"))
        set_feature_config(cmd, ZV_CMD_PARAMETERS_WRITE_FLAG, 1);

    unsigned int status = zv_parse_values(pci_head, &ps);
    if (status != ZV_OK)
        return status;

    status = zv_open_run_file(pci_head, &ps);
    if (status != ZV_OK)
        return status;


    return zv_load_spi_list(pci_head);
}
