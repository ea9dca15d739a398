/*
 * files_probe.efi: the UEFI program's file layer alone, for the firmware's
 * own shell (tests/uefi/ovmf_test.py), where no controller is found and so
 * no command of the tool writes a file.  Linked with every object of
 * tavit.efi but its entry.
 *
 *   files_probe.efi write NAME TEXT          open "wb", write, close
 *   files_probe.efi stage NAME keep|drop TEXT  staged open, write, staged close
 *   files_probe.efi size NAME                open "rb", the size from the end
 *
 * Each prints one line "probe <op> <name>: ..." with what came of it.
 */
#include "uefi_platform.h"
#include "lib/support.h"

#define ARG_MAX 128

static void narrow(const CHAR16* w, char* out)
{
    unsigned n = 0;
    for (; w && w[n] && n < ARG_MAX - 1; ++n)
        out[n] = (char)(w[n] & 0xFF);
    out[n] = 0;
}

static bool same(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static void run(int argc, char (*argv)[ARG_MAX])
{
    const char* op = argc > 1 ? argv[1] : "";
    const char* name = argc > 2 ? argv[2] : "";
    if (same(op, "write") && argc == 4) {
        zv_file_t* f = zv_fopen(name, "wb");
        if (!f) {
            zv_printf("probe write %s: refused\n", name);
            return;
        }
        unsigned n = zv_strlen(argv[3]);
        bool ok = zv_fwrite(argv[3], 1, n, f) == n;
        ok = zv_fclose(f) == 0 && ok;
        zv_printf("probe write %s: %s\n", name, ok ? "written" : "failed");
    } else if (same(op, "stage") && argc == 5) {
        zv_file_t* f = zv_fopen_staged(name, "wb");
        if (!f) {
            zv_printf("probe stage %s: refused\n", name);
            return;
        }
        unsigned n = zv_strlen(argv[4]);
        bool ok = zv_fwrite(argv[4], 1, n, f) == n;
        int keep = same(argv[3], "keep");
        ok = zv_fclose_staged(f, keep) == 0 && ok;
        zv_printf("probe stage %s: %s\n", name, !ok ? "failed" : keep ? "kept" : "dropped");
    } else if (same(op, "size") && argc == 3) {
        zv_file_t* f = zv_fopen(name, "rb");
        if (!f) {
            zv_printf("probe size %s: refused\n", name);
            return;
        }
        int64_t size = zv_fseek(f, 0, ZV_SEEK_END) == 0 ? zv_ftell(f) : -1;
        zv_fclose(f);
        zv_printf("probe size %s: %lu\n", name, (unsigned long)size);
    } else {
        zv_printf("probe: usage: write NAME TEXT | stage NAME keep|drop TEXT | size NAME\n");
    }
}

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st)
{
    if (shell_init_app(image, st) != EFI_SUCCESS)
        return UEFI_STATUS_OF(21);
    static char args[5][ARG_MAX];
    int argc = 0;
    for (UINTN k = 0; k < g_shell_env.params->Argc && argc < 5; ++k)
        narrow(g_shell_env.params->Argv[k], args[argc++]);
    run(argc, args);
    uefi_console_flush();
    return EFI_SUCCESS;
}
