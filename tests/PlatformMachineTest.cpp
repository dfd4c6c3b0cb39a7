// What the reference platform reads from the machine: the SMBIOS System
// Information manufacturer of its guard, on well-formed and truncated
// tables, and the meaning of a TPM's answer to TPM2_Clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/ZelPlatformMachine.h"

namespace {

std::vector<uint8_t> Structure(uint8_t Type, std::vector<uint8_t> Formatted,
                               const std::vector<std::string> &Strings) {
  std::string S = {static_cast<char>(Type), static_cast<char>(4 + Formatted.size()), 0x00, 0x01};
  S.append(Formatted.begin(), Formatted.end());
  for (const auto &Text : Strings) {
    S += Text;
    S.push_back(0);
  }
  if (Strings.empty()) {
    S.push_back(0);
  }
  S.push_back(0);
  return std::vector<uint8_t>(S.begin(), S.end());
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>> &Parts) {
  std::vector<uint8_t> Out;
  for (const auto &P : Parts) {
    Out.insert(Out.end(), P.begin(), P.end());
  }
  return Out;
}

bool IsQemu(const std::vector<uint8_t> &Table) {
  return ZelSmbiosManufacturerIs(Table.data(), Table.size(), "QEMU");
}

TEST(PlatformMachine, SmbiosManufacturerDecidesTheGuard) {
  const auto Bios = Structure(0, {1, 2, 0, 0}, {"EFI Development Kit II / OVMF", "0.0.0"});
  const auto Qemu = Structure(1, {2, 1, 0}, {"Standard PC (Q35 + ICH9, 2009)", "QEMU"});
  const auto Vendor = Structure(1, {1, 2}, {"Big Server Corp", "QEMU"});
  const auto End = Structure(127, {}, {});
  EXPECT_TRUE(IsQemu(Join({Bios, Qemu, End})));
  EXPECT_TRUE(IsQemu(Join({Qemu})));
  // The manufacturer, not any string, and the whole of it.
  EXPECT_FALSE(IsQemu(Join({Bios, Vendor, End})));
  EXPECT_FALSE(IsQemu(Join({Structure(1, {1}, {"QEMU2"}), End})));
  EXPECT_FALSE(IsQemu(Join({Structure(1, {1}, {"QEM"}), End})));
  // No System Information before the end of the table, or a string number past its strings.
  EXPECT_FALSE(IsQemu(Join({Bios, End, Qemu})));
  EXPECT_FALSE(IsQemu(Join({Structure(1, {3}, {"QEMU"}), End})));
  EXPECT_FALSE(IsQemu(Join({Structure(1, {0}, {"QEMU"}), End})));
  // Every truncation of a table that would say QEMU: never beyond the bytes given.
  const auto Whole = Join({Bios, Qemu});
  for (size_t Length = 0; Length < Whole.size(); Length++) {
    std::vector<uint8_t> Cut(Whole.begin(), Whole.begin() + Length);
    EXPECT_FALSE(ZelSmbiosManufacturerIs(Cut.data(), Cut.size(), "QEMU")) << Length;
  }
  // A formatted length shorter than a structure's head, or past the table.
  EXPECT_FALSE(IsQemu({1, 2, 0, 0, 0, 0}));
  EXPECT_FALSE(IsQemu({1, 200, 0, 0, 1, 0, 0}));
}

TEST(PlatformMachine, TpmClearCommandAndAnswers) {
  UINT8 Command[ZEL_TPM_CLEAR_COMMAND_SIZE];
  ZelTpmClearCommand(Command);
  const std::vector<uint8_t> Expected = {0x80, 0x02, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x01,
                                         0x26, 0x40, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x09,
                                         0x40, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Expected, std::vector<uint8_t>(Command, Command + sizeof(Command)));

  const struct {
    uint32_t Code;
    ZEL_TPM_CLEAR_RESULT Result;
  } Cases[] = {
      {0x000, ZelTpmCleared}, {0x9A2, ZelTpmRefused}, {0x98E, ZelTpmRefused},
      {0x921, ZelTpmRefused}, {0x120, ZelTpmRefused}, {0x185, ZelTpmRefused},
      {0x101, ZelTpmFailed},  {0x0101, ZelTpmFailed}, {0x922, ZelTpmFailed},
  };
  for (const auto &C : Cases) {
    uint8_t Response[10] = {0x80,
                            0x01,
                            0,
                            0,
                            0,
                            10,
                            static_cast<uint8_t>(C.Code >> 24),
                            static_cast<uint8_t>(C.Code >> 16),
                            static_cast<uint8_t>(C.Code >> 8),
                            static_cast<uint8_t>(C.Code)};
    EXPECT_EQ(C.Result, ZelTpmClearResult(Response, sizeof(Response))) << std::hex << C.Code;
  }
  uint8_t Short[9] = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0};
  EXPECT_EQ(ZelTpmFailed, ZelTpmClearResult(Short, sizeof(Short)));
}

} // namespace
