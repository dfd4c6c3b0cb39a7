// Console and log capture around one call into the driver's core, for tests
// of routines that write to both (the analysis of a read-back block, the
// request formers, the decoders).
//
//   zeltest::Capture C;                       // own emulated platform
//   zeltest::Capture C(H.Plat);               // or borrow a Harness's one
//   C.Advanced = true;                        // mZelConfigParams.Advanced
//   bool R = C.Call([&] { return ZelAnalyzeData(p, n); });
//   EXPECT_EQ(zeltest::Crlf("..."), C.Console());
//   EXPECT_EQ(C.Console(), C.Log());          // the log holds the same text
//
// Call points mSystemTable at the platform's system table, sets
// mZelConfigParams.Advanced and .Verbose from the members, clears the console,
// starts a fresh log state with a 16384-byte log buffer of its own, runs the
// body and keeps what reached the console (UTF-8, CR LF as written) and the
// log buffer (the ASCII bytes). Afterwards the log buffer is detached again
// and mSystemTable and mZelConfigParams get back the values they had. Text
// flushed out of a full log buffer is lost to Log(); keep captured runs
// below 16384 bytes of output when comparing the log.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "Harness.h"

namespace zeltest {

class Capture {
public:
  Capture() : Owned_(std::make_unique<host::Platform>()), Plat_(*Owned_) {}
  explicit Capture(host::Platform &Plat) : Plat_(Plat) {}
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Runs Body with the console and the log captured; returns what Body
  // returns (nothing for a void body).
  template <typename F> auto Call(F &&Body) -> decltype(Body()) {
    EFI_SYSTEM_TABLE *SavedTable = mSystemTable;
    ZEL_CONFIG_PARAMS SavedParams = mZelConfigParams;
    mSystemTable = Plat_.SystemTable();
    mZelConfigParams.Advanced = Advanced ? TRUE : FALSE;
    mZelConfigParams.Verbose = Verbose ? TRUE : FALSE;
    Plat_.ClearConsole();
    LogInitialize();
    mZelLog.LogBuffer = Buffer_;
    mZelLog.LogBufferSize = sizeof(Buffer_);
    mZelLog.LogBufferUsed = 0;
    struct Restore {
      Capture *Self;
      EFI_SYSTEM_TABLE *Table;
      ZEL_CONFIG_PARAMS Params;
      ~Restore() {
        Self->Console_ = Self->Plat_.ConsoleUtf8();
        Self->Log_.assign(reinterpret_cast<const char *>(Self->Buffer_),
                          mZelLog.LogBuffer == Self->Buffer_ ? mZelLog.LogBufferUsed : 0);
        mZelLog.LogBuffer = nullptr;
        mZelLog.LogBufferSize = 0;
        mZelLog.LogBufferUsed = 0;
        mSystemTable = Table;
        mZelConfigParams = Params;
      }
    } Guard{this, SavedTable, SavedParams};
    return std::forward<F>(Body)();
  }

  // Console text of the last Call, UTF-8, with the CR LF line breaks.
  const std::string &Console() const { return Console_; }
  // Log buffer bytes of the last Call.
  const std::string &Log() const { return Log_; }
  host::Platform &Plat() { return Plat_; }

  bool Advanced = false;
  bool Verbose = false;

private:
  std::unique_ptr<host::Platform> Owned_;
  host::Platform &Plat_;
  std::string Console_;
  std::string Log_;
  UINT8 Buffer_[ZEL_LOG_BUFFER_SIZE] = {};
};

} // namespace zeltest
