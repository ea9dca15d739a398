/*
 * The shell library of the UEFI program: our own small layer over the
 * Shell 2.x protocols (EFI_SHELL_PROTOCOL, EFI_SHELL_PARAMETERS_PROTOCOL),
 * the Unicode Collation protocol and the HII database.  It gives the
 * program what an application of the firmware shell needs: start-up checks,
 * the flag check, the string package, console printing, the execution-break
 * state and lists of file arguments.
 */
#include "uefi_platform.h"

// Start-up stores the firmware tables and protocol pointers in the globals below, and the rest of
// the layer works through them. shell_init_app therefore has to succeed before flags are checked,
// strings registered or files opened; only the pool, console output and break helpers test their
// pointers first. Arguments are handed on as indexes into the shell's own Argv, not as copies.
// Text comes in as 8-bit strings and is widened to CHAR16 just before it reaches the firmware, in
// stack buffers for messages and in pool memory for file names.
EFI_SYSTEM_TABLE* g_st;
EFI_BOOT_SERVICES* g_bs;
EFI_HANDLE g_image;
shell_env_t g_shell_env;

static EFI_GUID g_shell_guid = EFI_SHELL_PROTOCOL_GUID;
static EFI_GUID g_params_guid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
static EFI_GUID g_collation_guid = EFI_UNICODE_COLLATION_PROTOCOL_GUID;
static EFI_GUID g_collation2_guid = {0xa4c751fc, 0x23ae, 0x4c3e, {0x92, 0xe9, 0x49, 0x64, 0xcf, 0x63, 0xf3, 0x49}};
static EFI_GUID g_hii_db_guid = TAVIT_HII_DATABASE_PROTOCOL_GUID;
/* the program's own package list */
static EFI_GUID g_package_guid = {0x5a7e1d42, 0x9c31, 0x4b6e, {0x8f, 0x20, 0x71, 0x3d, 0xa4, 0x0c, 0x96, 0x1b}};

// The memory is not cleared. Null covers both a failed allocation and a call made before
// shell_init_app has set g_bs.
void* uefi_pool_alloc(UINTN size)
{
    void* p = nullptr;
    if (!g_bs || g_bs->AllocatePool(EfiLoaderData, size, &p) != EFI_SUCCESS)
        return nullptr;
    return p;
}

void uefi_pool_free(void* p)
{
    if (p && g_bs)
        g_bs->FreePool(p);
}

/* ---- console --------------------------------------------------------------------- */

static void output(const CHAR16* text)
{
    if (g_st && g_st->ConOut)
        g_st->ConOut->OutputString(g_st->ConOut, const_cast<CHAR16*>(text));
}

/* Shows "\n" as a line end (carriage return and line feed) unless the text
 * already brings its carriage return. */
void shell_print(const CHAR16* text)
{
    // A pass of the loop adds at most two characters and starts with n at 127 or less, so n can
    // reach 129. The terminator then takes index 129, the last of the 130.
    CHAR16 chunk[130];
    UINTN n = 0;
    CHAR16 prev = 0;
    for (const CHAR16* p = text; *p; ++p) {
        // prev outlives a flushed chunk, so a "\r\n" split between two chunks gets no second
        // carriage return. It does start afresh with each call.
        if (*p == L'\n' && prev != L'\r')
            chunk[n++] = L'\r';
        chunk[n++] = *p;
        prev = *p;
        if (n >= 128) {
            chunk[n] = 0;
            output(chunk);
            n = 0;
        }
    }
    if (n) {
        chunk[n] = 0;
        output(chunk);
    }
}

// Needs no pool memory, only the stack, so the start-up failures can be reported with it.
static void print_ascii(const char* text)
{
    CHAR16 wide[130];
    while (*text) {
        UINTN n = 0;
        while (*text && n < 128)
            wide[n++] = (CHAR16)(unsigned char)*text++;
        wide[n] = 0;
        shell_print(wide);
    }
}

/* ---- start-up ------------------------------------------------------------------- */

EFI_STATUS shell_init_app(EFI_HANDLE image, EFI_SYSTEM_TABLE* st)
{
    // Set before the protocol lookups because the error messages below already print through g_st.
    g_st = st;
    g_bs = st->BootServices;
    g_image = image;
    g_shell_env.shell = nullptr;
    g_shell_env.params = nullptr;
    g_shell_env.collation = nullptr;
    g_shell_env.key_filter = 0;

    void* iface = nullptr;
    // The parameters belong to this one start of the program, so they are looked up on the image
    // handle. The shell protocol is shared and is located system-wide.
    if (g_bs->HandleProtocol(image, &g_params_guid, &iface) != EFI_SUCCESS || !iface) {
        print_ascii("InitShellApp: Application not started from Shell\n");
        return EFI_NOT_STARTED;
    }
    g_shell_env.params = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(iface);
    iface = nullptr;
    if (g_bs->LocateProtocol(&g_shell_guid, nullptr, &iface) != EFI_SUCCESS || !iface) {
        print_ascii("InitShellApp: Shell environment interfaces not found\n");
        return EFI_NOT_STARTED;
    }
    g_shell_env.shell = static_cast<EFI_SHELL_PROTOCOL*>(iface);
    iface = nullptr;
    // Two collation GUIDs are tried in turn. Finding neither is no error: same_flag then compares
    // with its own ASCII case folding.
    if (g_bs->LocateProtocol(&g_collation_guid, nullptr, &iface) == EFI_SUCCESS && iface)
        g_shell_env.collation = static_cast<EFI_UNICODE_COLLATION_INTERFACE*>(iface);
    else if (g_bs->LocateProtocol(&g_collation2_guid, nullptr, &iface) == EFI_SUCCESS && iface)
        g_shell_env.collation = static_cast<EFI_UNICODE_COLLATION_INTERFACE*>(iface);
    return EFI_SUCCESS;
}

/* Shell 2.x has no key filter of its own: the layer keeps the value. */
UINT32 shell_get_key_filter(void) { return g_shell_env.key_filter; }
void shell_set_key_filter(UINT32 value) { g_shell_env.key_filter = value; }

// CheckEvent resets a signalled event, so one break is reported by one call only. A caller that
// needs it for longer must latch it, as ctrl_c_seen does. Before start-up the answer is 0.
int shell_execution_break(void)
{
    EFI_SHELL_PROTOCOL* sh = g_shell_env.shell;
    if (!sh || !sh->ExecutionBreak)
        return 0;
    return g_bs->CheckEvent(sh->ExecutionBreak) == EFI_SUCCESS ? 1 : 0;
}

/* ---- flag check ---------------------------------------------------------------------- */

static CHAR16 fold(CHAR16 c)
{
    return (c >= L'A' && c <= L'Z') ? (CHAR16)(c - L'A' + L'a') : c;
}

// Compares the whole word without regard to case, the leading sign included. Names in the flag
// list have to fit in 31 characters.
static bool same_flag(const CHAR16* arg, const char* name)
{
    CHAR16 wide[32];
    UINTN n = 0;
    while (name[n] && n < 31) {
        wide[n] = (CHAR16)(unsigned char)name[n];
        n++;
    }
    wide[n] = 0;
    if (g_shell_env.collation)
        return g_shell_env.collation->StriColl(g_shell_env.collation, const_cast<CHAR16*>(arg), wide) == 0;
    UINTN i = 0;
    for (; arg[i] && wide[i]; ++i)
        if (fold(arg[i]) != fold(wide[i]))
            return false;
    // Both strings must end together: for "-v" against "-verbose" the loop stops at index 2, where
    // only the first has ended, so they differ.
    return arg[i] == 0 && wide[i] == 0;
}

// On success flag_arg and value_arg hold Argv indexes in command-line order, and ids the union of
// the flag bits. Checking stops at the first error. *bad names the offending argument for unknown,
// duplicated, valueless and surplus flags, and stays 0 for a conflict or lack of memory.
shell_flag_error_t shell_check_flags(const shell_flag_t* list, UINTN list_len, shell_flag_result_t* result,
                                     UINTN* bad)
{
    EFI_SHELL_PARAMETERS_PROTOCOL* params = g_shell_env.params;
    result->count = 0;
    result->ids = 0;
    *bad = 0;
    /* which flags of the list were seen: one byte per flag, from the pool */
    UINT8* seen = static_cast<UINT8*>(uefi_pool_alloc(list_len ? list_len : 1));
    if (!seen)
        return SHELL_FLAGS_NO_MEMORY;
    for (UINTN k = 0; k < list_len; ++k)
        seen[k] = 0;

    shell_flag_error_t err = SHELL_FLAGS_OK;
    for (UINTN i = 1; i < params->Argc; ++i) {
        const CHAR16* arg = params->Argv[i];
        if (!arg || (arg[0] != L'-' && arg[0] != L'+'))
            continue; /* a stray word: collected apart, ignored */
        UINTN f = 0;
        while (f < list_len && !same_flag(arg, list[f].name))
            f++;
        if (f == list_len) {
            *bad = i;
            err = SHELL_FLAGS_UNKNOWN;
            break;
        }
        if (seen[f]) {
            *bad = i;
            err = SHELL_FLAGS_DUPLICATED;
            break;
        }
        // Only the mask of the later flag is tested against the ids seen so far. If B (id 2) lists
        // A (id 1) but A does not list B, "A B" is refused and "B A" passes, so a pair must name
        // each other to be caught in both orders.
        if (list[f].conflict & result->ids) {
            err = SHELL_FLAGS_CONFLICT;
            break;
        }
        seen[f] = 1;
        result->ids |= list[f].id;
        UINTN value = 0;
        if (list[f].takes_value) {
            if (i + 1 >= params->Argc) {
                *bad = i;
                err = SHELL_FLAGS_NO_VALUE;
                break;
            }
            // The next argument is taken as the value whatever it looks like, even with a leading
            // '-', and the loop does not examine it as a flag.
            value = ++i;
        }
        if (result->count >= SHELL_MAX_ACCEPTED) {
            *bad = i - (value ? 1 : 0);
            err = SHELL_FLAGS_TOO_MANY;
            break;
        }
        // i already stands on the value if there is one, so step back to the flag: a flag at 1
        // with its value at 2 stores 1 and 2. A value index of 0 means no value, which is
        // unambiguous because a value sits at index 2 or later.
        result->flag_arg[result->count] = i - (value ? 1 : 0);
        result->value_arg[result->count] = value;
        result->count++;
    }
    uefi_pool_free(seen);
    return err;
}

/* ---- string package ------------------------------------------------------------------- */

static const char* const k_strings_en[] = {
    "English",
    "%hs: Unknown flag - '%hs'\r\n",
    "%hs: Duplicated flag - '%hs'\r\n",
};
static const char* const k_strings_fr[] = {"Francais"};

static EFI_HII_HANDLE g_hii_handle;
static TAVIT_HII_DATABASE_PROTOCOL* g_hii_db;

static UINTN ascii_len(const char* s)
{
    UINTN n = 0;
    while (s[n])
        n++;
    return n;
}

/* Lays out one string package at `out` (null: only measures). */
static UINTN string_package(UINT8* out, const char* lang, const char* const* strings, UINTN count)
{
    // Callers run this twice with the same arguments, first to size the buffer and then to fill
    // it, so both passes must compute the same size.
    UINTN lang_len = ascii_len(lang) + 1;
    // 46 is the offset of Language that efi_defs.h asserts. "en-US" with its NUL takes 6 bytes,
    // giving a 52-byte header.
    UINTN hdr = 46 + lang_len;
    UINTN size = hdr;
    // Each string costs one block type byte plus two bytes per character, NUL included. "Francais"
    // takes 1 + 2 * 9 = 19, so the French package is 52 + 19 + 1 = 72 bytes.
    for (UINTN k = 0; k < count; ++k)
        size += 1 + 2 * (ascii_len(strings[k]) + 1);
    size += 1; /* end block */
    if (!out)
        return size;
    for (UINTN k = 0; k < size; ++k)
        out[k] = 0;
    EFI_HII_STRING_PACKAGE_HDR* h = reinterpret_cast<EFI_HII_STRING_PACKAGE_HDR*>(out);
    // Length in the low 24 bits, type in the top 8: the 72-byte package gives 0x04000048.
    h->Header.LengthAndType = (UINT32)size | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24);
    h->HdrSize = (UINT32)hdr;
    h->StringInfoOffset = (UINT32)hdr;
    // String ids count from 1 in block order, so the language's own name must stay first in each
    // table.
    h->LanguageName = 1;
    for (UINTN k = 0; k < lang_len; ++k)
        out[46 + k] = (UINT8)lang[k];
    UINT8* p = out + hdr;
    for (UINTN k = 0; k < count; ++k) {
        *p++ = EFI_HII_SIBT_STRING_UCS2;
        for (const char* s = strings[k];; ++s) {
            *p++ = (UINT8)*s;
            *p++ = 0;
            if (!*s)
                break;
        }
    }
    *p = EFI_HII_SIBT_END;
    return size;
}

EFI_STATUS shell_register_strings(void)
{
    void* iface = nullptr;
    if (g_bs->LocateProtocol(&g_hii_db_guid, nullptr, &iface) != EFI_SUCCESS || !iface)
        return EFI_NOT_FOUND;
    g_hii_db = static_cast<TAVIT_HII_DATABASE_PROTOCOL*>(iface);
    UINTN en = string_package(nullptr, "en-US", k_strings_en, 3);
    UINTN fr = string_package(nullptr, "fr-FR", k_strings_fr, 1);
    // With the present strings this is 20 + 190 + 72 + 4 = 286 bytes, the last 4 being the end
    // package.
    UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + en + fr + 4;
    UINT8* buf = static_cast<UINT8*>(uefi_pool_alloc(total));
    if (!buf)
        return EFI_OUT_OF_RESOURCES;
    EFI_HII_PACKAGE_LIST_HEADER* list = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(buf);
    list->PackageListGuid = g_package_guid;
    list->PackageLength = (UINT32)total;
    UINT8* p = buf + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    p += string_package(p, "en-US", k_strings_en, 3);
    p += string_package(p, "fr-FR", k_strings_fr, 1);
    // Stored byte by byte, low byte first, because the preceding packages can end at an unaligned
    // address.
    UINT32 end = 4u | ((UINT32)EFI_HII_PACKAGE_END << 24);
    for (int k = 0; k < 4; ++k)
        p[k] = (UINT8)(end >> (8 * k));
    EFI_STATUS st = g_hii_db->NewPackageList(g_hii_db, list, g_image, &g_hii_handle);
    // Freed whether or not registration worked; only the handle is kept, for shell_remove_strings.
    uefi_pool_free(buf);
    if (st != EFI_SUCCESS)
        g_hii_handle = nullptr;
    return st;
}

void shell_remove_strings(void)
{
    if (g_hii_db && g_hii_handle)
        g_hii_db->RemovePackageList(g_hii_db, g_hii_handle);
    // Clearing the handle makes a second call do nothing.
    g_hii_handle = nullptr;
}

/* The two message strings take "%hs" arguments: 8-bit tool name, then the
 * offending shell argument shown as text. */
void shell_print_string(UINTN id, const char* tool, const CHAR16* arg)
{
    // The id is the 1-based position in k_strings_en. The text is read from that table, not from
    // the HII database, so printing works without registration.
    if (id < 1 || id > 3)
        return;
    const char* fmt = k_strings_en[id - 1];
    CHAR16 out[256];
    UINTN n = 0;
    int which = 0;
    // Every write is guarded by n < 250, so overlong text is cut and the terminator always fits.
    for (const char* f = fmt; *f && n < 250; ++f) {
        if (f[0] == '%' && f[1] == 'h' && f[2] == 's') {
            // The first "%hs" takes tool, a later one takes arg; a null arg prints as nothing.
            if (which++ == 0) {
                for (const char* t = tool; *t && n < 250; ++t)
                    out[n++] = (CHAR16)(unsigned char)*t;
            } else {
                for (const CHAR16* a = arg; a && *a && n < 250; ++a)
                    out[n++] = *a;
            }
            // Together with the loop's own step this passes the three characters of "%hs".
            f += 2;
            continue;
        }
        out[n++] = (CHAR16)(unsigned char)*f;
    }
    out[n] = 0;
    shell_print(out);
}

/* ---- files ------------------------------------------------------------------------------------------- */

/* The name as UCS-2, from the pool. */
static CHAR16* widen(const char* name)
{
    UINTN n = ascii_len(name);
    CHAR16* w = static_cast<CHAR16*>(uefi_pool_alloc((n + 1) * sizeof(CHAR16)));
    if (!w)
        return nullptr;
    // One byte becomes one character; multi-byte encodings are not decoded.
    for (UINTN k = 0; k < n; ++k)
        w[k] = (CHAR16)(unsigned char)name[k];
    w[n] = 0;
    return w;
}

EFI_STATUS shell_open_name(const char* name, UINT64 open_mode, SHELL_FILE_HANDLE* handle)
{
    *handle = nullptr;
    CHAR16* w = widen(name);
    if (!w)
        return EFI_OUT_OF_RESOURCES;
    EFI_STATUS st = g_shell_env.shell->OpenFileByName(w, handle, open_mode);
    uefi_pool_free(w);
    // A failed open leaves a null handle, which shell_close_file accepts.
    if (st != EFI_SUCCESS)
        *handle = nullptr;
    return st;
}

void shell_close_file(SHELL_FILE_HANDLE handle)
{
    if (handle)
        g_shell_env.shell->CloseFile(handle);
}

// The record is pool memory that the caller releases with uefi_pool_free. Null when the shell
// lacks the service or the query fails.
EFI_FILE_INFO* shell_file_info(SHELL_FILE_HANDLE handle)
{
    return g_shell_env.shell->GetFileInfo ? g_shell_env.shell->GetFileInfo(handle) : nullptr;
}

// Builds a new record for shell_set_file_info; a null size or name keeps the present one. The file
// itself is not changed here. The caller frees the result.
EFI_FILE_INFO* shell_changed_info(SHELL_FILE_HANDLE handle, const UINT64* size, const char* name)
{
    EFI_FILE_INFO* info = shell_file_info(handle);
    if (!info)
        return nullptr;
    UINTN name_len = 0;
    if (name) {
        name_len = ascii_len(name);
    } else {
        // Characters the record has room for after its 80 fixed bytes: a Size of 90 gives 5. This
        // bounds the scan should the name lack a terminator.
        UINTN room = info->Size > SIZE_OF_EFI_FILE_INFO ? (UINTN)(info->Size - SIZE_OF_EFI_FILE_INFO) / 2 : 0;
        while (name_len < room && info->FileName[name_len])
            name_len++;
    }
    UINTN total = SIZE_OF_EFI_FILE_INFO + (name_len + 1) * sizeof(CHAR16);
    EFI_FILE_INFO* changed = static_cast<EFI_FILE_INFO*>(uefi_pool_alloc(total));
    if (changed) {
        const UINT8* from = reinterpret_cast<const UINT8*>(info);
        UINT8* to = reinterpret_cast<UINT8*>(changed);
        // Only the fixed part is copied, as the new name may differ in length; Size is then set to
        // match the new record.
        for (UINTN k = 0; k < SIZE_OF_EFI_FILE_INFO; ++k)
            to[k] = from[k];
        for (UINTN k = 0; k < name_len; ++k)
            changed->FileName[k] = name ? (CHAR16)(unsigned char)name[k] : info->FileName[k];
        changed->FileName[name_len] = 0;
        changed->Size = total;
        if (size)
            changed->FileSize = *size;
    }
    uefi_pool_free(info);
    return changed;
}

EFI_STATUS shell_set_file_info(SHELL_FILE_HANDLE handle, const EFI_FILE_INFO* info)
{
    return g_shell_env.shell->SetFileInfo(handle, info);
}

// DeleteFile also closes the handle, even when the deletion fails, so it must not go to
// shell_close_file afterwards.
EFI_STATUS shell_delete_file(SHELL_FILE_HANDLE handle)
{
    return g_shell_env.shell->DeleteFile(handle);
}
