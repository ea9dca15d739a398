/*
 * UEFI definitions of the UEFI program and of the efi-run harness.
 *
 * The tables and protocols come from Debian's gnu-efi headers.  What those
 * headers lack -- the HII database protocol and the string package layout
 * the program registers its messages with -- is written here from the layouts
 * the UEFI standard publishes, with the offsets checked.
 */
#ifndef TAVIT_EFI_DEFS_H
#define TAVIT_EFI_DEFS_H

extern "C" {
#include <efi.h>
#include <efipciio.h>
#include <efishell.h>
}

/* ---- HII database protocol (only the two services the program calls) ---- */

#define TAVIT_HII_DATABASE_PROTOCOL_GUID \
    { 0xef9fc172, 0xa1b2, 0x4693, { 0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42 } }

typedef VOID* EFI_HII_HANDLE;

#pragma pack(push, 1)
typedef struct {
    EFI_GUID PackageListGuid;
    UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;

typedef struct {
    UINT32 LengthAndType; /* Length:24, Type:8 */
} EFI_HII_PACKAGE_HEADER;

#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_UCS2 0x14

typedef struct {
    EFI_HII_PACKAGE_HEADER Header;
    UINT32 HdrSize;
    UINT32 StringInfoOffset;
    CHAR16 LanguageWindow[16];
    UINT16 LanguageName;
    CHAR8 Language[1]; /* variable: the RFC 4646 language, NUL-terminated */
} EFI_HII_STRING_PACKAGE_HDR;
#pragma pack(pop)

static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header");
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4, "string package HdrSize");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12, "string package window");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44, "string package name id");
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46, "string package language");

struct _TAVIT_HII_DATABASE_PROTOCOL;
typedef EFI_STATUS(EFIAPI* TAVIT_HII_NEW_PACK)(struct _TAVIT_HII_DATABASE_PROTOCOL* This,
                                               const EFI_HII_PACKAGE_LIST_HEADER* PackageList,
                                               EFI_HANDLE DriverHandle, EFI_HII_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* TAVIT_HII_REMOVE_PACK)(struct _TAVIT_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle);

typedef struct _TAVIT_HII_DATABASE_PROTOCOL {
    TAVIT_HII_NEW_PACK NewPackageList;
    TAVIT_HII_REMOVE_PACK RemovePackageList;
    VOID* UpdatePackageList;
    VOID* ListPackageLists;
    VOID* ExportPackageLists;
    VOID* RegisterPackageNotify;
    VOID* UnregisterPackageNotify;
    VOID* FindKeyboardLayouts;
    VOID* GetKeyboardLayout;
    VOID* SetKeyboardLayout;
    VOID* GetPackageListHandle;
} TAVIT_HII_DATABASE_PROTOCOL;

static_assert(__builtin_offsetof(TAVIT_HII_DATABASE_PROTOCOL, NewPackageList) == 0, "NewPackageList");
static_assert(__builtin_offsetof(TAVIT_HII_DATABASE_PROTOCOL, RemovePackageList) == 8, "RemovePackageList");
static_assert(sizeof(TAVIT_HII_DATABASE_PROTOCOL) == 88, "HII database protocol");

/* offsets of the gnu-efi tables this program relies on */
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, GetFileInfo) == 22 * 8, "Shell GetFileInfo");
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, OpenFileByName) == 24 * 8, "Shell OpenFileByName");
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, DeleteFile) == 29 * 8, "Shell DeleteFile");
static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 39 * 8, "Shell ExecutionBreak");
static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8, "ShellParameters Argc");

#endif
