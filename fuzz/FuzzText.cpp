// Fuzz target: UnicodeToAscii, LogString and OutputString on arbitrary text,
// inside the emulated platform with the driver loaded (as a command run
// would have them: mSystemTable set, a 16384-byte log buffer).
//
// Input: the first two bytes are the capacity handed to UnicodeToAscii
// (little-endian), the next two how full the log buffer is before LogString
// (modulo 16385); the rest is the text as little-endian UCS-2 units (an odd
// last byte is dropped), ended with a NUL by the target.
//
// Each routine is checked against a model of its contract: the bytes, the
// count and the result of the conversion, the console message on failure,
// the log buffer after LogString, and the console text of OutputString.
// The destination is a heap block of exactly the capacity, so that writing
// past it is caught by AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSession.h"

namespace {

struct Conversion {
  bool Ok = false;
  std::string Bytes;
  std::u16string Message; // the console message of a failure, CR LF included
};

// The conversion as the output layer defines it.
Conversion Model(const std::u16string &Text, size_t Capacity) {
  Conversion Out;
  auto Put = [&](char B) {
    if (Out.Bytes.size() >= Capacity) {
      Out.Message = u"ERROR: String too long -> Increase buffer size\r\n";
      return false;
    }
    Out.Bytes += B;
    return true;
  };
  for (size_t I = 0;; I++) {
    char16_t C = I < Text.size() ? Text[I] : 0;
    if (C & 0xFF00) {
      Out.Message = u"ERROR: Unicode character (Non-zero High-Byte) -> Conversion to ASCII not possible\r\n";
      Out.Bytes.clear();
      return Out;
    }
    if (C == 0) {
      Out.Ok = true;
      return Out;
    }
    if (C == u'\r' || C == u'\n') {
      char16_t Partner = C == u'\r' ? u'\n' : u'\r';
      if (I + 1 < Text.size() && Text[I + 1] == Partner) {
        I++;
      }
      if (!Put('\r') || !Put('\n')) {
        Out.Bytes.clear();
        return Out;
      }
      continue;
    }
    if (!Put(static_cast<char>(C))) {
      Out.Bytes.clear();
      return Out;
    }
  }
}

std::string Show(const std::u16string &Text) {
  std::string Out;
  char Unit[8];
  for (char16_t C : Text) {
    std::snprintf(Unit, sizeof(Unit), "%04X ", static_cast<unsigned>(C));
    Out += Unit;
  }
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 4) {
    return 0;
  }
  zelfuzz::Session &S = zelfuzz::Session::Get();
  host::Platform &Plat = S.Plat();
  const size_t Capacity = static_cast<size_t>(Data[0] | (Data[1] << 8));
  const size_t Held = static_cast<size_t>(Data[2] | (Data[3] << 8)) % (ZEL_LOG_BUFFER_SIZE + 1);
  std::u16string Text;
  for (size_t I = 4; I + 1 < Size; I += 2) {
    Text += static_cast<char16_t>(Data[I] | (Data[I + 1] << 8));
  }
  // The text up to its first NUL is what the routines see.
  std::u16string Visible = Text.substr(0, Text.find(u'\0'));
  std::vector<CHAR16> Source(Text.begin(), Text.end());
  Source.push_back(0);
  const std::string Where = "capacity " + std::to_string(Capacity) + ", text " + Show(Text);

  mSystemTable = Plat.SystemTable();
  LogInitialize();

  // UnicodeToAscii into a block of exactly Capacity bytes.
  {
    Plat.ClearConsole();
    std::unique_ptr<UINT8[]> Destination(new UINT8[Capacity == 0 ? 1 : Capacity]);
    UINT16 Length = static_cast<UINT16>(Capacity);
    BOOLEAN Ok = UnicodeToAscii(Source.data(), Destination.get(), &Length);
    Conversion Want = Model(Text, Capacity);
    zelfuzz::Check((Ok != FALSE) == Want.Ok, "UnicodeToAscii result", Where);
    zelfuzz::Check(Length == Want.Bytes.size(), "UnicodeToAscii count", Where);
    if (Ok) {
      zelfuzz::Check(std::memcmp(Destination.get(), Want.Bytes.data(), Length) == 0, "UnicodeToAscii bytes",
                     Where);
    }
    zelfuzz::Check(Plat.Console() == Want.Message, "UnicodeToAscii console message",
                   Where + "\n" + Plat.ConsoleUtf8());
  }

  // LogString and OutputString into a log buffer that already holds Held
  // bytes. Without a log file, a flush drops what the buffer held.
  {
    std::unique_ptr<UINT8[]> Buffer(new UINT8[ZEL_LOG_BUFFER_SIZE]);
    std::memset(Buffer.get(), 0x5A, ZEL_LOG_BUFFER_SIZE);
    Conversion Want = Model(Text, ZEL_LOG_STRING_CAPACITY);
    auto Expect = [&](size_t Before, std::string *Held_) {
      if (!Want.Ok || Want.Bytes.empty()) {
        return Before;
      }
      if (Before + Want.Bytes.size() > ZEL_LOG_BUFFER_SIZE) {
        Held_->clear();
        Before = 0;
      }
      *Held_ += Want.Bytes;
      return Before + Want.Bytes.size();
    };
    std::string Contents(Held, '\x5A');

    Plat.ClearConsole();
    mZelLog.LogBuffer = Buffer.get();
    mZelLog.LogBufferSize = ZEL_LOG_BUFFER_SIZE;
    mZelLog.LogBufferUsed = static_cast<UINT32>(Held);
    LogString(Source.data());
    size_t Used = Expect(Held, &Contents);
    zelfuzz::Check(mZelLog.LogBuffer == Buffer.get(), "LogString dropped the log buffer", Where);
    zelfuzz::Check(mZelLog.LogBufferUsed == Used, "LogString fill count", Where);
    zelfuzz::Check(std::memcmp(Buffer.get(), Contents.data(), Used) == 0, "LogString buffer contents", Where);
    zelfuzz::Check(Plat.Console() == Want.Message, "LogString console message", Where);

    // OutputString shows the text with each LF as CR LF, then logs it.
    Plat.ClearConsole();
    OutputString(Source.data());
    Used = Expect(Used, &Contents);
    std::u16string Shown;
    for (char16_t C : Visible) {
      if (C == u'\n') {
        Shown += u'\r';
      }
      Shown += C;
    }
    zelfuzz::Check(Plat.Console() == Shown + Want.Message, "OutputString console text",
                   Where + "\n" + Plat.ConsoleUtf8());
    zelfuzz::Check(mZelLog.LogBufferUsed == Used, "OutputString fill count", Where);
    zelfuzz::Check(std::memcmp(Buffer.get(), Contents.data(), Used) == 0, "OutputString buffer contents",
                   Where);
    LogInitialize();
  }
  mSystemTable = nullptr;
  return 0;
}
