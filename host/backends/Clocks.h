// The clocks behind GetTime and Stall. Each one can be virtual: its Stall
// lets no real time pass (countdowns in tests and fuzzing).
#pragma once

#include <string>

#include "backends/Backends.h"

namespace host {

// The local time of the host's system clock.
class SystemClock : public Clock {
public:
  EFI_STATUS Now(EFI_TIME *Time) override;
};

// Always the same time.
class FixedClock : public Clock {
public:
  explicit FixedClock(const EFI_TIME &Time) : Time_(Time) {}
  // "YYYY-MM-DDTHH:MM:SS"; false when malformed (the fields are not range checked).
  static bool Parse(const std::string &Text, EFI_TIME *Time);
  EFI_STATUS Now(EFI_TIME *Time) override {
    *Time = Time_;
    return EFI_SUCCESS;
  }

private:
  EFI_TIME Time_;
};

// A real-time clock that cannot be read.
class FailingClock : public Clock {
public:
  EFI_STATUS Now(EFI_TIME *) override { return EFI_DEVICE_ERROR; }
};

} // namespace host
