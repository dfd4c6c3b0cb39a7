// The fuzz targets' console: it keeps what the driver shows as 8-bit text
// for as long as every character is ASCII, which a run's console nearly
// always is, so that the checks read it as it stands. Keeping the UCS-2
// stream and converting it after each run cost a tenth of a whole run. The
// first character past ASCII, or a caller that asks for the UCS-2 stream
// (Platform::Console), turns it into a keeper of the exact UCS-2 stream.
#pragma once

#include <sanitizer/asan_interface.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZELFUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELFUZZ_ASAN 1
#endif
#endif

#include <string>

#include "backends/Backends.h"
#include "platform/Text.h"

namespace zelfuzz {

class NarrowConsole : public host::ConsoleSink {
public:
  void Write(const CHAR16 *Text) override {
    if (IsWide_) {
      Wide_.append(reinterpret_cast<const char16_t *>(Text));
      return;
    }
    // The text is read by a loop without the sanitizer's check on every
    // character and then checked whole, once: a string that runs into
    // memory that is not the caller's is still reported.
    const size_t Count = AsciiRun(Text);
    const size_t End = Count + 1;
    if (Poisoned(Text, End)) {
      // Let the sanitizer's own check report the read.
      Checked(Text, End);
    }
    const size_t Old = Narrow_.size();
    Narrow_.resize(Old + Count);
    Copy(&Narrow_[Old], Text, Count);
    if (Text[Count] != 0) {
      Widen();
      Wide_.append(reinterpret_cast<const char16_t *>(Text + Count));
    }
  }

  std::u16string *Captured() override {
    if (!IsWide_) {
      Widen();
    }
    return &Wide_;
  }

  // The console text as UTF-8; valid until the next Write or Clear.
  const std::string &Text() {
    if (IsWide_) {
      Converted_ = host::Utf16ToUtf8(Wide_);
      return Converted_;
    }
    return Narrow_;
  }

  // Forgets the text and goes back to keeping 8-bit text.
  void Clear() {
    Narrow_.clear();
    Wide_.clear();
    IsWide_ = false;
  }

private:
  // The number of leading ASCII characters, up to a NUL or the first
  // character past ASCII.
  __attribute__((no_sanitize("address", "undefined"))) static size_t AsciiRun(const CHAR16 *Text) {
    size_t Count = 0;
    while (Text[Count] != 0 && Text[Count] < 0x80) {
      Count++;
    }
    return Count;
  }

  __attribute__((no_sanitize("address", "undefined"))) static void Copy(char *To, const CHAR16 *From,
                                                                        size_t Count) {
    for (size_t I = 0; I < Count; I++) {
      To[I] = static_cast<char>(From[I]);
    }
  }

  // Whether AddressSanitizer holds any of the Count characters at Text
  // unreadable (never, in a build without it).
  static bool Poisoned(const CHAR16 *Text, size_t Count) {
#ifdef ZELFUZZ_ASAN
    return __asan_region_is_poisoned(const_cast<CHAR16 *>(Text), Count * sizeof(CHAR16)) != nullptr;
#else
    (void)Text;
    (void)Count;
    return false;
#endif
  }

  // Reads Count characters with the sanitizer's checks.
  static void Checked(const CHAR16 *Text, size_t Count) {
    volatile CHAR16 Sink = 0;
    for (size_t I = 0; I < Count; I++) {
      Sink = Text[I];
    }
    (void)Sink;
  }

  void Widen() {
    Wide_.assign(Narrow_.begin(), Narrow_.end());
    Narrow_.clear();
    IsWide_ = true;
  }

  std::string Narrow_;
  bool IsWide_ = false; // the text is kept in Wide_, not in Narrow_
  std::u16string Wide_;
  std::string Converted_;
};

} // namespace zelfuzz
