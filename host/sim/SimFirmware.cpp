/*
 * Plays the firmware's half of the request exchange with two profiles: Given_, which stays as
 * constructed, and State_, which answered requests change. PowerOn has to come first, since it
 * settles State_ and may create the request variable. OnReset then answers what that variable
 * holds and writes both the block and the new state back to the store, where the next PowerOn
 * picks the state up again.
 */
#include "sim/SimFirmware.h"

#include <cstdio>

#include "ZelShellCommands.h"

namespace zelsim {

// {6A1E3F55-2C7B-4E0D-9B84-5D2F7C1A0E93}: the simulator's own variables.
const EFI_GUID kSimFirmwareGuid = {
    0x6A1E3F55, 0x2C7B, 0x4E0D, {0x9B, 0x84, 0x5D, 0x2F, 0x7C, 0x1A, 0x0E, 0x93}};
const char16_t *const kSimProfileVariable = u"ZelSimProfile";
const char16_t *const kSimStateVariable = u"ZelSimState";

namespace {

// The request variable as the firmware knows it.
const EFI_GUID kRequestGuid = {0x2A8EC022, 0x11D0, 0x43BB, {0xA7, 0x18, 0xF0, 0x08, 0x22, 0x39, 0xD8, 0xD0}};
const char16_t *const kRequestVariable = u"OobVbhTpmData";
constexpr uint32_t kRequestAttributes = 7;
constexpr uint32_t kSimAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The bytes carry no terminating NUL, so readers rebuild the string from begin to end.
std::vector<uint8_t> TextBytes(const std::string &Text) {
  return std::vector<uint8_t>(Text.begin(), Text.end());
}

} // namespace

Answer PerformRequest(Profile &State, std::vector<uint8_t> &Block) {
  Answer A;
  if (ZelClassifyBlock(Block.data(), Block.size()) == ZelBlockNotPending) {
    return A;
  }
  // The simulated firmware answers an untrusted header too (with "Unknown
  // Error"), as the platform it stands for does.
  ZEL_PLATFORM_ANSWER Done = ZelAnswerBlock(&State, Block.data(), Block.size(), nullptr);
  Block.resize(Done.Length);
  A.Performed = true;
  A.Task = Done.Task;
  A.Status = Done.Status;
  return A;
}

std::vector<uint8_t> DiscoveryAnswer(const Profile &State) {
  uint8_t Block[ZEL_DISCOVERY_ANSWER_SIZE];
  ZelDiscoveryAnswer(&State, Block);
  return std::vector<uint8_t>(Block, Block + sizeof(Block));
}

void Firmware::PowerOn(host::Platform &Plat) {
  State_ = Given_;
  auto Kept = Plat.FindVariable(kSimProfileVariable, kSimFirmwareGuid);
  auto Saved = Plat.FindVariable(kSimStateVariable, kSimFirmwareGuid);
  // Both sides are FormatProfile text, so spacing, comments and key order in a profile file make
  // no difference, while a changed value drops the saved state. Saved text that fails to parse is
  // dropped too, and State_ stays at Given_.
  if (Kept && Saved && Kept->Data == TextBytes(FormatProfile(Given_))) {
    std::string Error;
    auto Restored = ParseProfile(std::string(Saved->Data.begin(), Saved->Data.end()), "state", &Error);
    if (Restored) {
      State_ = *Restored;
    }
  }
  SaveState(Plat);
  // A variable that exists is left alone, so an answer stored by OnReset can still be read after
  // the restart.
  if (State_.InBand && !Plat.FindVariable(kRequestVariable, kRequestGuid)) {
    Plat.PutVariable(kRequestVariable, kRequestGuid, kRequestAttributes, DiscoveryAnswer(State_));
  }
}

std::string Firmware::OnReset(host::Platform &Plat) {
  if (!State_.InBand) {
    return std::string();
  }
  auto Stored = Plat.FindVariable(kRequestVariable, kRequestGuid);
  if (!Stored) {
    return std::string();
  }
  std::vector<uint8_t> Block = Stored->Data;
  Answer A = PerformRequest(State_, Block);
  if (!A.Performed) {
    return std::string();
  }
  // The answer replaces the request under the attributes the variable was found with, not
  // kRequestAttributes.
  Plat.PutVariable(kRequestVariable, kRequestGuid, Stored->Attributes, Block);
  SaveState(Plat);
  char Text[96];
  std::snprintf(Text, sizeof(Text), "simulated firmware performed task 0x%02X, Status 0x%02X", A.Task,
                A.Status);
  return Text;
}

void Firmware::SaveState(host::Platform &Plat) const {
  Plat.PutVariable(kSimProfileVariable, kSimFirmwareGuid, kSimAttributes, TextBytes(FormatProfile(Given_)));
  Plat.PutVariable(kSimStateVariable, kSimFirmwareGuid, kSimAttributes, TextBytes(FormatProfile(State_)));
}

} // namespace zelsim
