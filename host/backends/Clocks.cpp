/*
 * Reads the host's local time into an EFI_TIME, parses a fixed time from text, and lets a stall
 * sleep only when the clock is not virtual.
 */
#include "backends/Clocks.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace host {

void Clock::Wait(uint64_t Microseconds) {
  if (!Virtual) {
    std::this_thread::sleep_for(std::chrono::microseconds(Microseconds));
  }
}

EFI_STATUS SystemClock::Now(EFI_TIME *Time) {
  std::time_t Seconds = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  // Fields not set below, such as Nanosecond, must not carry leftover bytes.
  std::memset(Time, 0, sizeof(*Time));
  // tm_year counts from 1900 and tm_mon from 0: 120 and 11 give 2020 and 12.
  Time->Year = static_cast<UINT16>(Local.tm_year + 1900);
  Time->Month = static_cast<UINT8>(Local.tm_mon + 1);
  Time->Day = static_cast<UINT8>(Local.tm_mday);
  Time->Hour = static_cast<UINT8>(Local.tm_hour);
  Time->Minute = static_cast<UINT8>(Local.tm_min);
  Time->Second = static_cast<UINT8>(Local.tm_sec > 59 ? 59 : Local.tm_sec); // a leap second
  Time->TimeZone = 0x07FF;                                                  // EFI_UNSPECIFIED_TIMEZONE
  return EFI_SUCCESS;
}

bool FixedClock::Parse(const std::string &Text, EFI_TIME *Time) {
  unsigned Y, Mo, D, H, Mi, S;
  char Tail;
  // Text after the seconds fills Tail and makes the count 7, so it is refused; the limits keep the
  // casts below from truncating.
  if (std::sscanf(Text.c_str(), "%u-%u-%uT%u:%u:%u%c", &Y, &Mo, &D, &H, &Mi, &S, &Tail) != 6 || Y > 0xFFFF ||
      Mo > 0xFF || D > 0xFF || H > 0xFF || Mi > 0xFF || S > 0xFF) {
    return false;
  }
  *Time = EFI_TIME{};
  Time->Year = static_cast<UINT16>(Y);
  Time->Month = static_cast<UINT8>(Mo);
  Time->Day = static_cast<UINT8>(D);
  Time->Hour = static_cast<UINT8>(H);
  Time->Minute = static_cast<UINT8>(Mi);
  Time->Second = static_cast<UINT8>(S);
  return true;
}

} // namespace host
