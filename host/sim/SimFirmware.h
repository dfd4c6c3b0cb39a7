// The simulated platform firmware: the side of the ZEL exchange that real
// platform firmware plays during a reset. At power-on it creates
// OobVbhTpmData (a performed Feature Support Discovery answer) when the
// platform has in-band support and the variable is absent; at ResetSystem it
// performs the pending request against its profile, updates the profile's
// state and stores the answered block. Host tools only: the driver knows
// nothing of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/HostPlatform.h"
#include "sim/SimProfile.h"

namespace zelsim {

// What the firmware made of one block.
struct Answer {
  bool Performed = false; // false: no pending request, the block was left alone
  uint8_t Task = 0;       // task number, bit 7 clear
  uint8_t Status = 0;     // header Status written
};

// Answers the request in Block against State, which the task updates.
// Block must hold what the variable holds; on return it holds the block to
// store (exactly Total Length bytes). A block that is no pending request
// (shorter than a header, another signature, Task bit 7 already set) is
// left untouched and Performed is false.
Answer PerformRequest(Profile &State, std::vector<uint8_t> &Block);

// The performed Feature Support Discovery block (task 0x01, 68 bytes) that
// the firmware stores at power-on.
std::vector<uint8_t> DiscoveryAnswer(const Profile &State);

// Simulator-only variables that carry the firmware's state across resets
// and runs: the profile it was started from and its current state, both as
// profile text, under their own GUID (attributes NV+BS).
extern const EFI_GUID kSimFirmwareGuid;
extern const char16_t *const kSimProfileVariable;
extern const char16_t *const kSimStateVariable;

class Firmware {
public:
  explicit Firmware(const Profile &Given) : Given_(Given), State_(Given) {}

  // Power-on: takes the state kept in the variable store when it belongs to
  // the same profile (else starts from the profile and stores it), then,
  // with in-band support, creates OobVbhTpmData when absent.
  void PowerOn(host::Platform &Plat);
  // At ResetSystem: performs the pending request, if any, stores the answer
  // and the new state. Returns a one-line account, empty when the firmware
  // did nothing.
  std::string OnReset(host::Platform &Plat);

  const Profile &State() const { return State_; }

private:
  void SaveState(host::Platform &Plat) const;

  Profile Given_;
  Profile State_;
};

} // namespace zelsim
