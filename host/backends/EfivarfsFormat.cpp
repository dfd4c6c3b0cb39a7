/*
 * Splits a file's bytes into attributes and data for a GetVariable answer, joins them for a write,
 * and builds the file's name.
 */
#include "backends/EfivarfsFormat.h"

#include <cstdio>

#include "platform/Text.h"

namespace host {

EFI_STATUS DecodeEfivarfsFile(const uint8_t *Bytes, size_t Length, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (Bytes == nullptr || Length < kEfivarfsAttributeBytes) {
    return EFI_DEVICE_ERROR;
  }
  // Widened before the shift: a byte of 0x80 or more shifted by 24 would overflow an int.
  uint32_t Stored = static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
                    static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
  // A file of exactly 4 bytes gets here with a data length of 0.
  return AnswerGetVariable(Stored, Bytes + kEfivarfsAttributeBytes, Length - kEfivarfsAttributeBytes,
                           Attributes, DataSize, Data);
}

std::vector<uint8_t> EncodeEfivarfsFile(uint32_t Attributes, const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> Bytes;
  Bytes.reserve(kEfivarfsAttributeBytes + Data.size());
  // Lowest byte first, whatever the host's byte order: 7 becomes 07 00 00 00.
  for (unsigned Shift = 0; Shift < 32; Shift += 8) {
    Bytes.push_back(static_cast<uint8_t>(Attributes >> Shift));
  }
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}

std::string EfivarfsFileName(const std::u16string &Name, const EFI_GUID &Guid) {
  // The dash, the GUID's 36 characters and the terminator take 38.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "-%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Utf16ToUtf8(Name) + Text;
}

} // namespace host
