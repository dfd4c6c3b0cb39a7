// The reference platform's pass over OobVbhTpmData at a boot (the code of
// ZelPlatform.efi, run on the host): what it creates, what it performs and
// stores, which blocks it never touches, and what a real TPM's answer to a
// clear makes of a task.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Harness.h"
#include "firmware/ZelPlatformBoot.h"
#include "sim/SimFirmware.h"
#include "sim/SimProfile.h"

namespace {

using zeltest::Hex;

// OobVbhTpmData as the platform's variable services hold it.
struct FakeVariable {
  std::optional<std::vector<uint8_t>> Data;
  int Writes = 0;

  static EFI_STATUS Get(VOID *Context, UINT8 *Out, UINTN *Size) {
    auto *Self = static_cast<FakeVariable *>(Context);
    if (!Self->Data) {
      return EFI_NOT_FOUND;
    }
    if (*Size < Self->Data->size()) {
      *Size = Self->Data->size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *Size = Self->Data->size();
    std::copy(Self->Data->begin(), Self->Data->end(), Out);
    return EFI_SUCCESS;
  }
  static EFI_STATUS Set(VOID *Context, CONST UINT8 *In, UINTN Size) {
    auto *Self = static_cast<FakeVariable *>(Context);
    Self->Data = std::vector<uint8_t>(In, In + Size);
    Self->Writes++;
    return EFI_SUCCESS;
  }
  ZEL_PLATFORM_VARIABLE Services() { return {Get, Set, this}; }
};

zelsim::Profile Default() {
  std::string Error;
  return zelsim::LoadProfile("default", &Error).value();
}

uint8_t Sum8(const std::vector<uint8_t> &B) {
  unsigned Sum = 0;
  for (uint8_t Byte : B) {
    Sum += Byte;
  }
  return static_cast<uint8_t>(Sum);
}

void Seal(std::vector<uint8_t> &B) {
  B[9] = 0;
  B[9] = static_cast<uint8_t>(0x100 - Sum8(B));
}

std::string HexOf(const std::vector<uint8_t> &B) {
  std::string Out;
  char Byte[4];
  for (size_t I = 0; I < B.size() && I < 40; I++) {
    std::snprintf(Byte, sizeof(Byte), "%02X ", B[I]);
    Out += Byte;
  }
  return Out;
}

// The Feature Support Discovery record of a task 0x01 request: valid, empty.
std::vector<uint8_t> DiscoveryRecord() {
  std::vector<uint8_t> R = Hex("02 24 00 00 80");
  R.resize(sizeof(ZEL_FEATURE_DISCOVERY_INFO), 0);
  return R;
}

// A request as forming writes it: header, the record bytes behind it, checksum.
std::vector<uint8_t> Request(uint8_t Task, const std::vector<uint8_t> &Record = {}) {
  std::vector<uint8_t> B = Hex("24 4F 58 50 00 00 20 00 02 00 00 FF");
  B.resize(32, 0);
  B.insert(B.end(), Record.begin(), Record.end());
  B[4] = static_cast<uint8_t>(B.size());
  B[5] = static_cast<uint8_t>(B.size() >> 8);
  B[10] = Task;
  Seal(B);
  return B;
}

ZEL_BOOT_RESULT Boot(ZEL_PLATFORM_STATE &State, FakeVariable &Var, const ZEL_PLATFORM_TPM *Tpm = nullptr) {
  static UINT8 Buffer[ZEL_PLATFORM_MAX_BLOCK];
  ZEL_PLATFORM_VARIABLE Services = Var.Services();
  return ZelPlatformBoot(&State, &Services, Tpm, Buffer);
}

TEST(PlatformBoot, AbsentVariableGetsTheDiscoveryAnswerUnlessThereIsNoInBandSupport) {
  zelsim::Profile S = Default();
  FakeVariable Var;
  EXPECT_EQ(ZelBootCreated, Boot(S, Var).Action);
  EXPECT_EQ(zelsim::DiscoveryAnswer(S), Var.Data);
  // The next boot finds a performed block and leaves it.
  EXPECT_EQ(ZelBootLeft, Boot(S, Var).Action);
  EXPECT_EQ(1, Var.Writes);

  S.InBand = false;
  FakeVariable None;
  EXPECT_EQ(ZelBootNoInBand, Boot(S, None).Action);
  EXPECT_FALSE(None.Data.has_value());
}

// A valid request gets exactly the simulated firmware's answer, stored once;
// configuration changes ask for a reset, reports do not.
TEST(PlatformBoot, ValidRequestsGetTheSimulatedFirmwaresAnswer) {
  const struct {
    std::vector<uint8_t> Block;
    uint8_t Status;
    bool Reset;
  } Cases[] = {
      {Request(0x01, DiscoveryRecord()), 0x00, false},
      {Request(0x02), 0x00, false},
      {Request(0x0C), 0x00, true},
      {Request(0x19, Hex("06 05 00 01 80")), 0x00, true},
      {Request(0x19, Hex("06 05 00 02 80")), 0x0F, false},
      {Request(0x04), 0x24, false},
  };
  for (const auto &C : Cases) {
    zelsim::Profile S = Default();
    zelsim::Profile Sim = Default();
    FakeVariable Var{C.Block};
    ZEL_BOOT_RESULT R = Boot(S, Var);
    std::vector<uint8_t> Expected = C.Block;
    zelsim::PerformRequest(Sim, Expected);
    SCOPED_TRACE(HexOf(C.Block));
    EXPECT_EQ(ZelBootPerformed, R.Action);
    EXPECT_EQ(C.Status, R.Answer.Status);
    EXPECT_EQ(C.Reset, R.Answer.Reset);
    EXPECT_EQ(Expected, Var.Data);
    EXPECT_EQ(1, Var.Writes);
    EXPECT_EQ(zelsim::FormatProfile(Sim), zelsim::FormatProfile(S));
  }
}

TEST(PlatformBoot, BlocksThatAreNoValidRequestAreNeverTouched) {
  zelsim::Profile S = Default();
  std::vector<uint8_t> BadSum = Request(0x19, Hex("06 05 00 01 80"));
  BadSum[12] = 0x01;
  std::vector<uint8_t> BadChain = Request(0x19, Hex("06 00 00 01 80"));
  std::vector<uint8_t> ShortChain = Request(0x19, Hex("06 05 00 01"));
  std::vector<uint8_t> Trailing = Request(0x02);
  Trailing.push_back(0xEE);
  std::vector<uint8_t> LongerThanClaimed = Request(0x02);
  LongerThanClaimed[4] = 0x40;
  Seal(LongerThanClaimed);
  std::vector<uint8_t> Version3 = Request(0x02);
  Version3[8] = 0x03;
  Seal(Version3);
  std::vector<uint8_t> Oversized = Request(0x19, Hex("06 05 00 01 80"));
  Oversized.resize(ZEL_PLATFORM_MAX_BLOCK + 1, 0);
  const std::vector<uint8_t> Blocks[] = {
      zelsim::DiscoveryAnswer(S), BadSum,   BadChain,  ShortChain,        Trailing,
      LongerThanClaimed,          Version3, Oversized, Hex("24 4F 58 50")};
  for (const auto &Block : Blocks) {
    FakeVariable Var{Block};
    SCOPED_TRACE(HexOf(Block));
    EXPECT_EQ(ZelBootLeft, Boot(S, Var).Action);
    EXPECT_EQ(Block, Var.Data);
    EXPECT_EQ(0, Var.Writes);
  }
  EXPECT_EQ(zelsim::FormatProfile(Default()), zelsim::FormatProfile(S));
}

// Every length up to past the largest variable: a request header padded with
// zero bytes, its Total Length and checksum made to fit. Only the one length
// that is a whole request with no records (32) is performed.
TEST(PlatformBoot, EveryLengthUpTo4200IsLeftUnlessItIsOneValidRequest) {
  for (size_t Length = 0; Length <= 4200; Length++) {
    std::vector<uint8_t> Block = Request(0x02);
    Block.resize(Length, 0);
    if (Length >= 32) {
      Block[4] = static_cast<uint8_t>(Length);
      Block[5] = static_cast<uint8_t>(Length >> 8);
      Seal(Block);
    }
    zelsim::Profile S = Default();
    FakeVariable Var{Block};
    ZEL_BOOT_RESULT R = Boot(S, Var);
    if (Length == 32) {
      EXPECT_EQ(ZelBootPerformed, R.Action);
      continue;
    }
    ASSERT_EQ(ZelBootLeft, R.Action) << Length;
    ASSERT_EQ(Block, Var.Data) << Length;
  }
}

struct FakeTpm {
  ZEL_TPM_CLEAR_RESULT Result;
  int Clears = 0;
  static ZEL_TPM_CLEAR_RESULT Clear(VOID *Context) {
    auto *Self = static_cast<FakeTpm *>(Context);
    Self->Clears++;
    return Self->Result;
  }
};

// A real TPM decides the clear tasks: what it refuses is a failed task and
// changes nothing in the platform's configuration; tasks that clear nothing
// never reach it.
TEST(PlatformBoot, RealTpmAnswersDecideTheClearTasks) {
  const struct {
    uint8_t Task;
    ZEL_TPM_CLEAR_RESULT Result;
    uint8_t Status;
    int Clears;
  } Cases[] = {
      {0x0C, ZelTpmCleared, 0x00, 1}, {0x0C, ZelTpmRefused, 0x02, 1}, {0x0C, ZelTpmAbsent, 0x44, 1},
      {0x0C, ZelTpmFailed, 0xFF, 1},  {0x06, ZelTpmCleared, 0x00, 1}, {0x06, ZelTpmRefused, 0x02, 1},
      {0x03, ZelTpmRefused, 0x00, 0}, {0x04, ZelTpmCleared, 0x24, 0},
  };
  for (const auto &C : Cases) {
    zelsim::Profile S = Default();
    FakeTpm Tpm{C.Result};
    ZEL_PLATFORM_TPM Real{FakeTpm::Clear, &Tpm};
    FakeVariable Var{Request(C.Task)};
    ZEL_BOOT_RESULT R = Boot(S, Var, &Real);
    SCOPED_TRACE(testing::Message() << "task " << int(C.Task) << " result " << int(C.Result));
    EXPECT_EQ(ZelBootPerformed, R.Action);
    EXPECT_EQ(C.Status, R.Answer.Status);
    EXPECT_EQ(C.Clears, Tpm.Clears);
    if (C.Status != 0x00) {
      EXPECT_EQ(zelsim::FormatProfile(Default()), zelsim::FormatProfile(S));
    }
  }
  // The profile's own lock refuses before the TPM is asked.
  zelsim::Profile Locked = Default();
  Locked.TpmLocked = true;
  FakeTpm Tpm{ZelTpmCleared};
  ZEL_PLATFORM_TPM Real{FakeTpm::Clear, &Tpm};
  FakeVariable Var{Request(0x0C)};
  EXPECT_EQ(0x02, Boot(Locked, Var, &Real).Answer.Status);
  EXPECT_EQ(0, Tpm.Clears);
}

} // namespace
