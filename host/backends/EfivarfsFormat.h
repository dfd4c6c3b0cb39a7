// The content of an efivarfs file: the variable's 4 attribute bytes
// (little endian) followed by its data. Pure functions on byte buffers, so
// that whatever a file holds can be fed through them without any file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/Backends.h"

namespace host {

constexpr size_t kEfivarfsAttributeBytes = 4;

// The EFI global variable GUID, and the name of its variable that tells
// whether Secure Boot is on (one byte, 1 or 0).
constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr const char16_t *kSecureBootName = u"SecureBoot";

// statfs()'s f_type of an efivarfs mount (EFIVARFS_MAGIC).
constexpr long kEfivarfsMagic = 0xde5e81e4;

// GetVariable's answer for a file whose content is Bytes[0..Length): the
// size rules of AnswerGetVariable on the data after the attribute bytes.
// A file shorter than the attribute bytes holds no variable the kernel
// could have written: EFI_DEVICE_ERROR, nothing stored.
EFI_STATUS DecodeEfivarfsFile(const uint8_t *Bytes, size_t Length, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data);

// The bytes to hand to one write(): attributes, then the data.
std::vector<uint8_t> EncodeEfivarfsFile(uint32_t Attributes, const std::vector<uint8_t> &Data);

// The file name of a variable: NAME-guid, the GUID in lower case.
std::string EfivarfsFileName(const std::u16string &Name, const EFI_GUID &Guid);

} // namespace host
