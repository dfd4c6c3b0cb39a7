// UEFI and UEFI Shell types used by the driver, written from the public
// UEFI 2.x and UEFI Shell 2.2 specifications, for x64 and AArch64 (both
// 64-bit little-endian, so every layout and offset is the same on both).
// Members the driver never calls are pointer-sized placeholders; every
// member up to the last one used is present, in order, and the offsets the
// code relies on are checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

// UEFI calls use the Microsoft x64 convention on x64 (the image's target
// default; the host's compiler needs it spelt out) and the standard AAPCS64
// convention on AArch64.
#if defined(__x86_64__) && !(defined(_WIN32) || defined(__MINGW32__) || defined(ZEL_IMAGE))
#define EFIAPI __attribute__((ms_abi))
#elif defined(__x86_64__) || defined(__aarch64__)
#define EFIAPI
#else
#error "UEFI types are defined for x64 and AArch64 only"
#endif

// These aliases are global names, so including another header that defines one of them as a
// different type fails to compile rather than changing a layout.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// UINTN is tied to 64 bits and not to the compiler's long, which is 32 bits on Windows targets and
// 64 on most Unix hosts.
typedef uint64_t UINTN;
typedef int64_t INTN;
// BOOLEAN is a byte, not a C++ bool, so it keeps the number stored in it: 2 passes an if, yet does
// not equal TRUE. Test for nonzero instead of comparing with TRUE.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// char16_t makes u"..." literals match this type on both builds; wchar_t would be 4 bytes on a
// typical Linux host.
typedef char16_t CHAR16;
typedef void VOID;

// The offsets checked below are counted in 8-byte pointers. A 32-bit build would move nearly every
// table member, so it has to stop here.
static_assert(sizeof(UINTN) == 8 && sizeof(VOID *) == 8, "UINTN and pointers are 64 bits on x64 and AArch64");
static_assert(sizeof(CHAR16) == 2, "UCS-2 code units");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UEFI runs little-endian");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
// These are plain text macros. IN, OUT and OPTIONAL vanish wherever they appear, so a header
// included later that uses one of them as an identifier will not parse as written.
#define CONST const
#define IN
#define OUT
#define OPTIONAL

// The handle and event types below are all VOID *, so the compiler does not notice when an event
// is passed as a handle or a shell file handle as a protocol handle.
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
// SHELL_STATUS has only 32 bits. Storing an EFI_STATUS in it drops the error bit: EFI_NOT_FOUND,
// 0x800000000000000E, becomes 0x0E, and EFI_ERROR on that value is then false. Test the EFI_STATUS
// before converting it.
typedef UINT32 SHELL_STATUS;
typedef VOID *SHELL_FILE_HANDLE;

#define EFI_ERROR_BIT 0x8000000000000000ULL
// The error bit is ORed into the number, so EFIERR(5) is 0x8000000000000005. Compare a status with
// the whole constant, not with the bare number.
#define EFIERR(a) ((EFI_STATUS)(EFI_ERROR_BIT | (a)))
// Bit 63 is the sign bit once the status is seen as INTN, so errors are negative. Success and
// warning codes, which are small positive numbers, both give false; code that must also catch
// warnings has to compare with EFI_SUCCESS.
#define EFI_ERROR(s) (((INTN)(EFI_STATUS)(s)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)

// The first three fields are integers and are stored little-endian: Data1 0x5B1B31A1 lies in
// memory as A1 31 1B 5B, while Data4 keeps its written order. There is no padding, so two GUIDs
// can be compared as 16 plain bytes.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");

// This header opens the system, boot services and runtime services tables. Its 24 bytes put the
// first member after it at 0x18, from which the offsets in those tables are counted.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

// Enumerations are 32-bit in the UEFI ABI.
typedef UINT32 EFI_MEMORY_TYPE;
// The enumerators are cast macros, so they carry the 32-bit type whatever size the compiler would
// choose for an enum.
#define EfiBootServicesData ((EFI_MEMORY_TYPE)4)
typedef UINT32 EFI_INTERFACE_TYPE;
#define EFI_NATIVE_INTERFACE ((EFI_INTERFACE_TYPE)0)
typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
// The search type decides which arguments of LocateHandleBuffer count: ByProtocol uses Protocol,
// ByRegisterNotify uses SearchKey, and AllHandles ignores both.
#define AllHandles ((EFI_LOCATE_SEARCH_TYPE)0)
#define ByRegisterNotify ((EFI_LOCATE_SEARCH_TYPE)1)
#define ByProtocol ((EFI_LOCATE_SEARCH_TYPE)2)
typedef UINT32 EFI_RESET_TYPE;
#define EfiResetCold ((EFI_RESET_TYPE)0)

// These are bits to be ORed together; all three give 0x7. Runtime access is valid only together
// with boot service access.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004

#define EFI_FILE_ARCHIVE 0x0000000000000020ULL

// As a data pointer, a placeholder holds its slot but cannot be called. To use such a service,
// give the member a function pointer type in place; the width stays 8 bytes and nothing after it
// moves.
typedef VOID *EFI_PLACEHOLDER;

// --- Console -----------------------------------------------------------------

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
// EFIAPI stands inside the pointer type, so calls through it follow the firmware's convention. On
// an x64 host the first argument then goes in RCX instead of RDI; without it the callee would read
// the wrong registers.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                           BOOLEAN ExtendedVerification);
// String is not const and ends at a zero code unit, so a literal needs a cast or a writable copy.
// A new line needs both \r and \n, since \n alone only moves down.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_PLACEHOLDER TestString;
  EFI_PLACEHOLDER QueryMode;
  EFI_PLACEHOLDER SetMode;
  EFI_PLACEHOLDER SetAttribute;
  EFI_PLACEHOLDER ClearScreen;
  EFI_PLACEHOLDER SetCursorPosition;
  EFI_PLACEHOLDER EnableCursor;
  // Nine pointers come before Mode, which gives the 0x48 checked below. It points to data and is
  // not a function.
  VOID *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08, "ConOut.OutputString");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x48, "ConOut.Mode");

// The specification nests a key and a shift state structure here. Flattening them is sound because
// the second starts at offset 4, which is already aligned for its UINT32.
struct EFI_KEY_DATA {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
  UINT32 KeyShiftState;
  // The fields end at byte 9 and the alignment of KeyShiftState pads the structure to 12. The
  // firmware fills in the whole structure, so a buffer must have the full size.
  UINT8 KeyToggleState;
};
static_assert(sizeof(EFI_KEY_DATA) == 12, "EFI_KEY_DATA");
static_assert(offsetof(EFI_KEY_DATA, UnicodeChar) == 2, "EFI_KEY_DATA.UnicodeChar");
static_assert(offsetof(EFI_KEY_DATA, KeyToggleState) == 8, "EFI_KEY_DATA.KeyToggleState");

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                               BOOLEAN ExtendedVerification);
// The call does not wait for a key: with none pending it returns EFI_NOT_READY, which a polling
// loop must treat as normal and not as a failure.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                  EFI_KEY_DATA *KeyData);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  // This is an event, not a function. Waiting on it goes through the boot services' WaitForEvent,
  // which is a placeholder here and needs a real type first.
  EFI_EVENT WaitForKeyEx;
  EFI_PLACEHOLDER SetState;
  EFI_PLACEHOLDER RegisterKeyNotify;
  EFI_PLACEHOLDER UnregisterKeyNotify;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, ReadKeyStrokeEx) == 0x08,
              "TextInEx.ReadKeyStrokeEx");
// Checking the last member pins the number of slots: 0x28 / 8 = 5 pointers before it, 6 in all.
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, UnregisterKeyNotify) == 0x28, "TextInEx size");

// --- Runtime services ----------------------------------------------------------

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Year and the five bytes after it take 7 bytes; this one brings Nanosecond to offset 8, where a
  // UINT32 is aligned.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // The value is signed because it is an offset from UTC in minutes, with 2047 meaning that no
  // zone is given. Check for 2047 before doing arithmetic with it.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME");
static_assert(offsetof(EFI_TIME, Nanosecond) == 8, "EFI_TIME.Nanosecond");
static_assert(offsetof(EFI_TIME, TimeZone) == 12, "EFI_TIME.TimeZone");

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
// DataSize goes both ways: the buffer's size in, the variable's size out. When the buffer is too
// small the call returns EFI_BUFFER_TOO_SMALL with the needed size, so a caller can ask with 0,
// allocate and call again.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, CONST EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Here DataSize is passed by value, unlike in EFI_GET_VARIABLE. A plain write with size 0 deletes
// the variable, so an empty value cannot be stored.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, CONST EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);
// There is no status to check, since a reset does not return to the caller. Files must be flushed
// or closed before the call.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

// Slot n after the header lies at 0x18 + 8 * n. GetVariable is slot 6, so 0x18 + 0x30 = 0x48, as
// checked below.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_PLACEHOLDER SetTime;
  EFI_PLACEHOLDER GetWakeupTime;
  EFI_PLACEHOLDER SetWakeupTime;
  EFI_PLACEHOLDER SetVirtualAddressMap;
  EFI_PLACEHOLDER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_PLACEHOLDER GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_PLACEHOLDER GetNextHighMonotonicCount;
  // The declaration stops here although the firmware's table goes on, so sizeof of this type is
  // not the table's size. Use the table through its pointer and do not copy it.
  EFI_RESET_SYSTEM ResetSystem;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18, "RT.GetTime");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "RT.GetVariable");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "RT.SetVariable");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "RT.ResetSystem");

// --- Boot services -------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
// This releases both buffers from AllocatePool and the handle array that LocateHandleBuffer
// allocates. Memory from AllocatePages must not be passed to it.
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// Handle is read and written: if it points to a null handle, the firmware creates a new one and
// stores it there. Keep that value, because uninstalling needs it.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
// The handle is passed by value here, and Interface must be the same pointer that was installed,
// or the protocol is not found.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                             VOID *Interface);
// The interface returned still belongs to whoever installed it, so the caller must not free it.
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                VOID **Interface);
// The unit is microseconds, so a millisecond is 1000. The processor is kept busy for the whole
// time.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// The firmware allocates the array and the caller must free Buffer with FreePool. The handles in
// it are only references and are not freed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     CONST EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// This yields the first instance found. Where several may exist, as with input devices, list the
// handles with LocateHandleBuffer and open each through HandleProtocol.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(CONST EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PLACEHOLDER RaiseTPL;
  EFI_PLACEHOLDER RestoreTPL;
  EFI_PLACEHOLDER AllocatePages;
  EFI_PLACEHOLDER FreePages;
  EFI_PLACEHOLDER GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_PLACEHOLDER CreateEvent;
  EFI_PLACEHOLDER SetTimer;
  EFI_PLACEHOLDER WaitForEvent;
  EFI_PLACEHOLDER SignalEvent;
  EFI_PLACEHOLDER CloseEvent;
  EFI_PLACEHOLDER CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_PLACEHOLDER ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // The reserved slot has to stay. Without it the later members would move down by 8, and a call
  // to Stall would read 0xF0, the slot of GetNextMonotonicCount.
  VOID *Reserved;
  EFI_PLACEHOLDER RegisterProtocolNotify;
  EFI_PLACEHOLDER LocateHandle;
  EFI_PLACEHOLDER LocateDevicePath;
  EFI_PLACEHOLDER InstallConfigurationTable;
  EFI_PLACEHOLDER LoadImage;
  EFI_PLACEHOLDER StartImage;
  EFI_PLACEHOLDER Exit;
  EFI_PLACEHOLDER UnloadImage;
  EFI_PLACEHOLDER ExitBootServices;
  EFI_PLACEHOLDER GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_PLACEHOLDER SetWatchdogTimer;
  EFI_PLACEHOLDER ConnectController;
  EFI_PLACEHOLDER DisconnectController;
  EFI_PLACEHOLDER OpenProtocol;
  EFI_PLACEHOLDER CloseProtocol;
  EFI_PLACEHOLDER OpenProtocolInformation;
  EFI_PLACEHOLDER ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_PLACEHOLDER InstallMultipleProtocolInterfaces;
  EFI_PLACEHOLDER UninstallMultipleProtocolInterfaces;
  EFI_PLACEHOLDER CalculateCrc32;
  EFI_PLACEHOLDER CopyMem;
  EFI_PLACEHOLDER SetMem;
  EFI_PLACEHOLDER CreateEventEx;
};
// A member added, lost or swapped with one of another type would still compile and then call the
// wrong service, so these checks must hold after any edit of the table.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "BS.AllocatePool");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48, "BS.FreePool");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80, "BS.InstallProtocolInterface");
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 0x90,
              "BS.UninstallProtocolInterface");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "BS.HandleProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8, "BS.Stall");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138, "BS.LocateHandleBuffer");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "BS.LocateProtocol");
// The last member's offset proves the count: (0x170 - 0x18) / 8 = 43 slots before it.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "BS.CreateEventEx");

// --- System table --------------------------------------------------------------

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow this UINT32, which is why ConsoleInHandle lies at 0x28 and not at
  // 0x24.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  // This is the plain input protocol, not the Ex one declared above. Do not cast it to that type:
  // its read function fills a 4-byte key, not the 12-byte EFI_KEY_DATA.
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  // This points to the first of NumberOfTableEntries entries, each a GUID and a pointer. Being
  // VOID *, it cannot be indexed until an entry type is declared.
  VOID *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20, "ST.FirmwareRevision");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28, "ST.ConsoleInHandle");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40, "ST.ConOut");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "ST.RuntimeServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "ST.BootServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "ST.ConfigurationTable");

// --- Loaded image --------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  // The size is in bytes, so options holding CHAR16 text have half as many code units. Do not
  // count on a terminating zero within them.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  // The two 32-bit types share one 8-byte slot, at 0x50 and 0x54, so Unload follows at 0x58. With
  // 64-bit enumerations it would be at 0x60.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // A driver writes its own handler here to allow unloading. The handler must uninstall whatever
  // the driver published, since the image's code and data are gone afterwards.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 0x08, "LI.ParentHandle");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30, "LI.LoadOptionsSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "LI.ImageBase");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50, "LI.ImageCodeType");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "LI.Unload");

// When a driver's entry point returns an error, the firmware unloads the image. Protocols that
// point into it must be uninstalled before such a return.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// --- UEFI Shell ----------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_SHELL_CLOSE_FILE)(SHELL_FILE_HANDLE FileHandle);
// On success the caller owns the handle and must end it with CloseFile or DeleteFile.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_CREATE_FILE)(CONST CHAR16 *FileName, UINT64 FileAttribs,
                                                  SHELL_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_READ_FILE)(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer);
// BufferSize is in bytes and returns the number actually written, so compare it with the size
// requested to notice a short write. Reset it before each call.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_WRITE_FILE)(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize,
                                                 VOID *Buffer);
// This closes the handle as well, whether or not the deletion succeeds, so CloseFile must not
// follow.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_DELETE_FILE)(SHELL_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_DELETE_FILE_BY_NAME)(CONST CHAR16 *FileName);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_GET_FILE_POSITION)(SHELL_FILE_HANDLE FileHandle, UINT64 *Position);
// Position counts bytes from the start of the file; the largest UINT64 value moves to the end,
// which is how data is appended.
typedef EFI_STATUS(EFIAPI *EFI_SHELL_SET_FILE_POSITION)(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
typedef EFI_STATUS(EFIAPI *EFI_SHELL_FLUSH_FILE)(SHELL_FILE_HANDLE FileHandle);

// Unlike the service tables, this one has no header, so slot n lies at 8 * n: CloseFile is slot
// 25, at 0xC8.
struct EFI_SHELL_PROTOCOL {
  EFI_PLACEHOLDER Execute;
  EFI_PLACEHOLDER GetEnv;
  EFI_PLACEHOLDER SetEnv;
  EFI_PLACEHOLDER GetAlias;
  EFI_PLACEHOLDER SetAlias;
  EFI_PLACEHOLDER GetHelpText;
  EFI_PLACEHOLDER GetDevicePathFromMap;
  EFI_PLACEHOLDER GetMapFromDevicePath;
  EFI_PLACEHOLDER GetDevicePathFromFilePath;
  EFI_PLACEHOLDER GetFilePathFromDevicePath;
  EFI_PLACEHOLDER SetMap;
  EFI_PLACEHOLDER GetCurDir;
  EFI_PLACEHOLDER SetCurDir;
  EFI_PLACEHOLDER OpenFileList;
  EFI_PLACEHOLDER FreeFileList;
  EFI_PLACEHOLDER RemoveDupInFileList;
  EFI_PLACEHOLDER BatchIsActive;
  EFI_PLACEHOLDER IsRootShell;
  EFI_PLACEHOLDER EnablePageBreak;
  EFI_PLACEHOLDER DisablePageBreak;
  EFI_PLACEHOLDER GetPageBreak;
  EFI_PLACEHOLDER GetDeviceName;
  EFI_PLACEHOLDER GetFileInfo;
  EFI_PLACEHOLDER SetFileInfo;
  EFI_PLACEHOLDER OpenFileByName;
  EFI_SHELL_CLOSE_FILE CloseFile;
  EFI_SHELL_CREATE_FILE CreateFile;
  EFI_SHELL_READ_FILE ReadFile;
  EFI_SHELL_WRITE_FILE WriteFile;
  EFI_SHELL_DELETE_FILE DeleteFile;
  EFI_SHELL_DELETE_FILE_BY_NAME DeleteFileByName;
  EFI_SHELL_GET_FILE_POSITION GetFilePosition;
  EFI_SHELL_SET_FILE_POSITION SetFilePosition;
  EFI_SHELL_FLUSH_FILE FlushFile;
  EFI_PLACEHOLDER FindFiles;
  EFI_PLACEHOLDER FindFilesInDir;
  EFI_PLACEHOLDER GetFileSize;
  EFI_PLACEHOLDER OpenRoot;
  EFI_PLACEHOLDER OpenRootByHandle;
  // The shell signals this event when the user asks to stop with Ctrl-C. It is a member to be
  // checked, not a function to call.
  EFI_EVENT ExecutionBreak;
  // The two version numbers share a slot, 0x140 and 0x144, and so leave the pointers after them
  // aligned from 0x148.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  EFI_PLACEHOLDER RegisterGuidName;
  EFI_PLACEHOLDER GetGuidName;
  EFI_PLACEHOLDER GetGuidFromName;
  EFI_PLACEHOLDER GetEnvEx;
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, CloseFile) == 0xC8, "Shell.CloseFile");
static_assert(offsetof(EFI_SHELL_PROTOCOL, CreateFile) == 0xD0, "Shell.CreateFile");
static_assert(offsetof(EFI_SHELL_PROTOCOL, WriteFile) == 0xE0, "Shell.WriteFile");
static_assert(offsetof(EFI_SHELL_PROTOCOL, DeleteFileByName) == 0xF0, "Shell.DeleteFileByName");
static_assert(offsetof(EFI_SHELL_PROTOCOL, SetFilePosition) == 0x100, "Shell.SetFilePosition");
static_assert(offsetof(EFI_SHELL_PROTOCOL, FlushFile) == 0x108, "Shell.FlushFile");
static_assert(offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 0x138, "Shell.ExecutionBreak");
static_assert(offsetof(EFI_SHELL_PROTOCOL, MajorVersion) == 0x140, "Shell.MajorVersion");
static_assert(offsetof(EFI_SHELL_PROTOCOL, MinorVersion) == 0x144, "Shell.MinorVersion");
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetEnvEx) == 0x160, "Shell.GetEnvEx");

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // Argv[0] is the command itself, so with an Argc of 3 the arguments are Argv[1] and Argv[2].
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  // These are shell file handles, to be used with the shell's WriteFile. Output sent there follows
  // a redirection on the command line, while text sent to ConOut does not.
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 0x08, "ShellParams.Argc");
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr) == 0x20, "ShellParams.StdErr");

struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL;
// The result is a SHELL_STATUS, so the handler has to translate an EFI_STATUS instead of returning
// it cast.
typedef SHELL_STATUS(EFIAPI *SHELL_COMMAND_HANDLER)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                                    EFI_SYSTEM_TABLE *SystemTable,
                                                    EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                                    EFI_SHELL_PROTOCOL *Shell);
// The shell frees the returned text with FreePool, so it must be a fresh pool allocation for each
// call and not a literal or static buffer.
typedef CHAR16 *(EFIAPI *SHELL_COMMAND_GETHELP)(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                                CONST CHAR8 *Language);

// The installed structure is used in place and its address comes back as This. It and its
// CommandName must outlive the installation, so they cannot be on the entry point's stack.
struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL {
  CONST CHAR16 *CommandName;
  SHELL_COMMAND_HANDLER Handler;
  SHELL_COMMAND_GETHELP GetHelp;
};
static_assert(offsetof(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL, Handler) == 0x08, "DynCmd.Handler");
static_assert(offsetof(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL, GetHelp) == 0x10, "DynCmd.GetHelp");

// --- Protocol GUIDs --------------------------------------------------------------

#define EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID                                                               \
  {                                                                                                          \
    0xDD9E7534, 0x7762, 0x4698, {                                                                            \
      0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA                                                         \
    }                                                                                                        \
  }
// These macros are brace lists, so they can initialise an EFI_GUID but cannot be passed as an
// argument. Calls need the address of an object such as those declared below.
#define EFI_LOADED_IMAGE_PROTOCOL_GUID                                                                       \
  {                                                                                                          \
    0x5B1B31A1, 0x9562, 0x11D2, {                                                                            \
      0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                                         \
    }                                                                                                        \
  }
#define EFI_SHELL_PROTOCOL_GUID                                                                              \
  {                                                                                                          \
    0x6302D008, 0x7F9B, 0x4F30, {                                                                            \
      0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E                                                         \
    }                                                                                                        \
  }
#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID                                                                   \
  {                                                                                                          \
    0x752F3136, 0x4E16, 0x4FDC, {                                                                            \
      0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA                                                         \
    }                                                                                                        \
  }
#define EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID                                                              \
  {                                                                                                          \
    0x3C7200E9, 0x005F, 0x4EA4, {                                                                            \
      0x87, 0xDE, 0xA3, 0xDF, 0xAC, 0x8A, 0x27, 0xC3                                                         \
    }                                                                                                        \
  }

// A const object at namespace scope is local to its source file in C++ unless declared extern. The
// file that defines these must therefore see these declarations, or the linker will not find them.
extern CONST EFI_GUID gEfiSimpleTextInputExProtocolGuid;
extern CONST EFI_GUID gEfiLoadedImageProtocolGuid;
extern CONST EFI_GUID gEfiShellDynamicCommandProtocolGuid;
