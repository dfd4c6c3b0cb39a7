// Fault sweep: every service call that a ZelConfig run makes is made to fail
// in turn, one fault per run, in a fresh emulated platform. For each
// scenario the run is first made clean, to learn which services it calls
// how often; then, for every service S and every call index 1..count(S),
// the run is repeated with that call failing (AllocatePool also succeeding
// with a NULL address, WriteFile also writing short).
//
// After every faulted run: no crash; EFI_SUCCESS (or the reset or halt the
// fault leads to); every pool block was freed and was all zeros when freed
// (a block whose FreePool failed stays allocated, wiped); no file handle
// open; the variable as before unless the run's SetVariable succeeded; and
// the whole console and the whole log file as the failure handling of the
// service in question leaves them, derived from the clean run.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ConsoleLog.h"
#include "Harness.h"
#include "ZelShellCommands.h"

namespace {

using host::FaultKind;
using host::Service;
using zeltest::Crlf;
using zeltest::Hex;

// --- Blocks ------------------------------------------------------------------

std::vector<uint8_t> WithChecksum(std::vector<uint8_t> Block) {
  Block[9] = 0;
  uint8_t Sum = 0;
  for (uint8_t B : Block) {
    Sum = static_cast<uint8_t>(Sum + B);
  }
  Block[9] = static_cast<uint8_t>(0 - Sum);
  return Block;
}

// Task 0x19 (provision KRM) as the firmware leaves it once performed.
const std::vector<uint8_t> kKrmPerformed =
    WithChecksum(Hex("50 58 4F 24 25 00 20 00 02 00 99 00 00 00 00 20 00 20 00 00 00 00 02 00 00 00 00 00 "
                     "00 00 00 00 06 05 00 01 C0"));

// The same block with a record chain that runs past Total Length.
std::vector<uint8_t> Malformed() {
  std::vector<uint8_t> Block = kKrmPerformed;
  Block[0x21] = 0x09;
  return WithChecksum(Block);
}

// --- Scenarios ---------------------------------------------------------------

enum class Stored { Valid, ValidLarge, Malformed, Absent };

struct Scenario {
  const char *Name;
  const char *CommandLine;
  Stored Variable;
  bool MakeLogDirectory; // fs0:\logs exists
  // Console calls faulted: every one (1), or every n-th for a run that
  // prints thousands of pieces.
  unsigned ConsoleStride = 1;
};

void PrintTo(const Scenario &S, std::ostream *Out) {
  *Out << S.Name;
}

const Scenario kScenarios[] = {
    {"StatusValid", "ZelConfig -s", Stored::Valid, false},
    {"StatusMalformed", "ZelConfig -s", Stored::Malformed, false},
    {"StatusAbsent", "ZelConfig -s", Stored::Absent, false},
    {"KrmNoReset", "ZelConfig -t 19 -p 1 -n", Stored::Valid, false},
    {"Task3Reset", "ZelConfig -t 3", Stored::Valid, false},
    {"HelpToDirectory", "ZelConfig -h -z fs0:\\logs", Stored::Valid, true},
    {"BadCommandLine", "ZelConfig -t 7F -x", Stored::Valid, false},
    // A log of more than one buffer: the dump of a 4096-byte variable is
    // written in several WriteFile calls, so a write fails during the run.
    {"StatusAdvancedLarge", "ZelConfig -s -a", Stored::ValidLarge, false, 61},
};

// --- One run -----------------------------------------------------------------

struct Record {
  host::RunOutcome Outcome;
  std::string Console;
  std::vector<std::string> Pieces; // console strings in the order received
  std::array<unsigned, host::kServiceCount> Calls{};
  std::map<std::string, std::string> Files; // path below fs0:'s root -> content
  std::optional<std::vector<uint8_t>> Variable;
  std::optional<std::vector<uint8_t>> VariableBefore;
  std::vector<host::FreedBlock> Freed;
  std::vector<host::FreedBlock> Live;
  size_t UnknownFrees = 0;
  size_t OpenFiles = 0;

  unsigned Count(Service S) const { return Calls[static_cast<size_t>(S)]; }
};

std::vector<uint8_t> InitialBlock(Stored Variable) {
  switch (Variable) {
  case Stored::Malformed:
    return Malformed();
  case Stored::ValidLarge: {
    // Bytes behind Total Length fill the buffer; they are shown, not checked.
    std::vector<uint8_t> Block = kKrmPerformed;
    for (size_t I = Block.size(); I < ZEL_MAX_DATA_SIZE_PER_STORAGE; I++) {
      Block.push_back(static_cast<uint8_t>(I * 7));
    }
    return Block;
  }
  default:
    return kKrmPerformed;
  }
}

Record RunOnce(const Scenario &S, Stored Variable, const std::optional<host::Fault> &Fault) {
  zeltest::Harness H;
  Record R;
  if (S.MakeLogDirectory) {
    std::filesystem::create_directories(H.Root + "/logs");
  }
  if (Variable != Stored::Absent) {
    H.SetVar(InitialBlock(Variable));
  }
  R.VariableBefore = H.Var();
  H.Plat.ResetCallCounts();
  H.Plat.ConsoleEcho = [&R](const CHAR16 *Text) { R.Pieces.push_back(host::Utf16ToUtf8(Text)); };
  if (Fault) {
    H.Plat.AddFault(*Fault);
  }
  R.Outcome = H.Run(S.CommandLine);
  H.Plat.ClearFaults();
  H.Plat.ConsoleEcho = nullptr;
  for (size_t I = 0; I < host::kServiceCount; I++) {
    R.Calls[I] = H.Plat.CallCount(static_cast<Service>(I));
  }
  R.Console = H.Console();
  std::error_code Ec;
  for (const auto &E : std::filesystem::recursive_directory_iterator(H.Root, Ec)) {
    if (E.is_regular_file()) {
      std::string Relative = std::filesystem::relative(E.path(), H.Root).generic_string();
      R.Files[Relative] = *H.ReadFile(Relative);
    }
  }
  R.Variable = H.Var();
  R.Freed = H.Plat.FreedBlocks();
  R.Live = H.Plat.LiveBlockStates();
  R.UnknownFrees = H.Plat.UnknownFrees();
  R.OpenFiles = H.Plat.OpenFileCount();
  return R;
}

// --- What a fault leaves -------------------------------------------------------

std::string ReplaceOnce(std::string Text, const std::string &From, const std::string &To) {
  size_t At = Text.find(From);
  EXPECT_NE(std::string::npos, At) << "missing: " << From;
  if (At != std::string::npos) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

std::string ReplaceAll(std::string Text, const std::string &From, const std::string &To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

std::string InsertAfter(const std::string &Text, const std::string &Anchor, const std::string &Inserted) {
  return ReplaceOnce(Text, Anchor, Anchor + Inserted);
}

// The clean run's log: its shell name, its path below fs0:'s root, its
// content.
struct LogFile {
  std::string ShellName;
  std::string Path;
  std::string Content;
};

std::optional<LogFile> CleanLog(const Record &Clean) {
  const std::string Head = "INFO: Log Filename -> ";
  if (Clean.Console.compare(0, Head.size(), Head) != 0) {
    return std::nullopt;
  }
  LogFile Log;
  Log.ShellName = Clean.Console.substr(Head.size(), Clean.Console.find("\r\n") - Head.size());
  EXPECT_EQ(1u, Clean.Files.size());
  if (Clean.Files.size() != 1) {
    return std::nullopt;
  }
  Log.Path = Clean.Files.begin()->first;
  Log.Content = Clean.Files.begin()->second;
  return Log;
}

struct Expected {
  std::string Console;
  std::map<std::string, std::string> Files;
  // When set, the log file may hold any proper prefix of this text (a write
  // that failed part of the way); Files then names the path only.
  std::optional<std::string> PrefixOf;
  bool Reset = false;
  bool Halted = false;
  bool Written = false; // the run's SetVariable succeeded
  size_t LiveSize = 0;  // a block left by a failed FreePool, wiped
};

std::vector<std::string> ArgvOf(const Scenario &S) {
  std::vector<std::string> Out;
  std::istringstream In(S.CommandLine);
  std::string Word;
  while (In >> Word) {
    Out.push_back(Word);
  }
  return Out;
}

const char *const kSizeLine = "      Max ZEL Data Size per Storage = 0x00001000 bytes\r\n";
const char *const kDeviceError = "0x00000007"; // EFI_DEVICE_ERROR shown as DWORD

class Sweep {
public:
  explicit Sweep(const Scenario &S)
      : S_(S), Clean_(RunOnce(S, S.Variable, std::nullopt)), Log_(CleanLog(Clean_)) {}

  const Record &Clean() const { return Clean_; }

  // What the run with Fault must leave; nullopt for a call this sweep does
  // not know how to judge (reported as a failure).
  std::optional<Expected> For(const host::Fault &F) {
    Expected E;
    E.Console = Clean_.Console;
    if (Log_) {
      E.Files[Log_->Path] = Log_->Content;
    }
    E.Reset = Clean_.Outcome.Reset;
    E.Written = Clean_.Count(Service::SetVariable) > 0;
    const std::string Closing = Log_ ? "\r\nINFO: Log File -> " + Log_->ShellName + "\r\n" : std::string();
    const std::string NotGenerated = "\r\nINFO: Log File -> Not generated\r\n";
    const std::string Corrupted = "WARNING: Log File may be corrupted\r\n";
    bool NeedsLog = F.Svc != Service::OutputString && F.Svc != Service::LocateProtocol &&
                    F.Svc != Service::Stall && F.Svc != Service::Reset && F.Svc != Service::ReadKeyStrokeEx;
    if (NeedsLog && !Log_) {
      return std::nullopt; // every other service is reached only with a log
    }

    switch (F.Svc) {
    case Service::OutputString: {
      // That one piece of console text is missing; the log is whole.
      E.Console.clear();
      for (size_t I = 0; I < Clean_.Pieces.size(); I++) {
        if (I + 1 != F.Nth) {
          E.Console += Clean_.Pieces[I];
        }
      }
      return E;
    }
    case Service::LocateProtocol:
      // Without the key input protocol a prompt is followed at once by its
      // line end: no countdown.
      E.Console = ReplaceAll(E.Console, "\b9\b8\b7\b6\b5\b4\b3\b2\b1\b0", "");
      return E;
    case Service::Stall:
    case Service::Reset:
    case Service::ReadKeyStrokeEx:
    case Service::DeleteFileByName: // removing an older file of the log's name
      return E;
    case Service::GetTime: {
      // The name has no date and time part.
      const std::string Stamp = "-20201210-153045.Log";
      E.Console = ReplaceAll(E.Console, Stamp, ".Log");
      E.Files.clear();
      E.Files[ReplaceAll(Log_->Path, Stamp, ".Log")] = ReplaceAll(Log_->Content, Stamp, ".Log");
      return E;
    }
    case Service::AllocatePool:
      if (F.Nth == 1) {
        // The log buffer: no log for the run.
        const std::string Message = F.Kind == FaultKind::NullAddress
                                        ? "ERROR: Log-File Memory allocation success but memory address NULL "
                                          "=> BUG\r\n"
                                        : "ERROR: Memory allocation error -> Log File not generated\r\n";
        const std::string NameLine = "INFO: Log Filename -> " + Log_->ShellName + "\r\n";
        E.Console = ReplaceOnce(E.Console, NameLine, Message + "WARNING: Log File not generated\r\n");
        E.Console = ReplaceOnce(E.Console, Closing, NotGenerated);
        E.Files.clear();
        return E;
      }
      if (F.Nth == 2) {
        // The run's buffer: no flow runs.
        size_t End = E.Console.find(kSizeLine);
        EXPECT_NE(std::string::npos, End);
        E.Console = E.Console.substr(0, End + std::string(kSizeLine).size()) +
                    (F.Kind == FaultKind::NullAddress
                         ? "ERROR: Memory allocation success but allocated Memory Address NULL ==> BUG\r\n"
                         : "ERROR: Memory allocation error\r\n") +
                    Closing;
        E.Reset = false;
        E.Written = false;
        E.Files[Log_->Path] =
            zelfuzz::LogFromConsole(E.Console, zelfuzz::EchoOf(ArgvOf(S_)), Log_->ShellName);
        return E;
      }
      return std::nullopt;
    case Service::FreePool:
      if (F.Nth == 1) {
        E.Console = InsertAfter(E.Console, Closing, "WARNING: Log File Memory deallocation error\r\n");
        E.LiveSize = ZEL_LOG_BUFFER_SIZE;
        return E;
      }
      if (F.Nth == 2) {
        E.Console += "WARNING: Memory deallocation Error\r\n";
        E.LiveSize = 2 * ZEL_MAX_DATA_SIZE_PER_STORAGE;
        return E;
      }
      return std::nullopt;
    case Service::GetVariable: {
      if (F.Nth != 1) {
        return std::nullopt;
      }
      // As with the variable absent, with the status of the fault.
      const Record &Absent = AbsentRun();
      E.Console = ReplaceOnce(Absent.Console, "EFI Status 0x0000000E\r\n",
                              std::string("EFI Status ") + kDeviceError + "\r\n");
      EXPECT_NE(std::string::npos,
                E.Console.find("      ERROR: EFI Variable read error, EFI Status 0x00000007\r\n"
                               "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size "
                               "0x00000000 bytes\r\n"
                               "      WARNING: ZEL In-Band support may not be available\r\n"));
      E.Reset = false;
      E.Written = false;
      E.Files[Log_->Path] = zelfuzz::LogFromConsole(E.Console, zelfuzz::EchoOf(ArgvOf(S_)), Log_->ShellName);
      return E;
    }
    case Service::SetVariable: {
      if (F.Nth != 1) {
        return std::nullopt;
      }
      const std::string Success = "INFO: Write ZEL Data to EFI Variable } Success\r\n";
      size_t From = E.Console.find(Success);
      size_t To = E.Console.find(Closing);
      EXPECT_NE(std::string::npos, From);
      EXPECT_NE(std::string::npos, To);
      E.Console = E.Console.substr(0, From) + "      ERROR: EFI Variable write error, EFI Status " +
                  kDeviceError +
                  "\r\nINFO: Write ZEL Data to EFI Variable } ERROR\r\nINFO: Initiate ZEL Task } ERROR\r\n" +
                  E.Console.substr(To);
      E.Reset = false;
      E.Written = false;
      E.Files[Log_->Path] = zelfuzz::LogFromConsole(E.Console, zelfuzz::EchoOf(ArgvOf(S_)), Log_->ShellName);
      return E;
    }
    case Service::ResetSystem:
      E.Console +=
          "\r\nERROR: System reset failure\r\nACTION: To complete the ZEL Task, System MUST be Reset....";
      E.Reset = false;
      E.Halted = true;
      return E;
    case Service::CreateFile:
    case Service::SetFilePosition: {
      const std::string NameLine = "INFO: Log Filename -> " + Log_->ShellName + "\r\n";
      E.Console =
          InsertAfter(E.Console, NameLine,
                      std::string(F.Svc == Service::CreateFile ? "ERROR: Log File Create error\r\n"
                                                               : "ERROR: Log File Set Position error\r\n") +
                          "WARNING: Log File -> Not generated\r\n");
      E.Console = ReplaceOnce(E.Console, Closing, NotGenerated);
      E.Files.clear();
      return E;
    }
    case Service::WriteFile:
      if (F.Nth == Clean_.Count(Service::WriteFile)) {
        // The last write, at the end: the closing line is shown, the file
        // keeps what reached it.
        E.Console = InsertAfter(E.Console, Closing, Corrupted);
      } else {
        // A flush during the run: nothing more is logged.
        E.Console = ReplaceOnce(E.Console, Closing, NotGenerated);
      }
      if (Clean_.Count(Service::WriteFile) == 1) {
        // The one write: nothing reached the file, or the first half.
        E.Files[Log_->Path] = F.Kind == FaultKind::ShortWrite
                                  ? Log_->Content.substr(0, Log_->Content.size() / 2)
                                  : std::string();
      } else {
        // Earlier writes reached the file, and for a short write part of
        // this one.
        E.PrefixOf = Log_->Content;
      }
      return E;
    case Service::FlushFile:
    case Service::CloseFile:
      // Everything reached the file; the close reports the failure.
      E.Console = InsertAfter(E.Console, Closing, Corrupted);
      return E;
    default:
      return std::nullopt;
    }
  }

private:
  const Record &AbsentRun() {
    if (!Absent_) {
      Absent_ = RunOnce(S_, Stored::Absent, std::nullopt);
    }
    return *Absent_;
  }

  const Scenario &S_;
  Record Clean_;
  std::optional<LogFile> Log_;
  std::optional<Record> Absent_;
};

std::string FaultName(const host::Fault &F) {
  std::string Name = std::string(host::ServiceName(F.Svc)) + "#" + std::to_string(F.Nth);
  if (F.Kind == FaultKind::NullAddress) {
    return Name + "=NULL";
  }
  if (F.Kind == FaultKind::ShortWrite) {
    return Name + "=SHORT";
  }
  return Name + "=" + host::StatusName(F.Status);
}

void CheckFaultedRun(const Record &Clean, const Expected &E, const Record &R) {
  EXPECT_EQ(E.Reset, R.Outcome.Reset);
  EXPECT_EQ(E.Halted, R.Outcome.Halted);
  if (!R.Outcome.Reset && !R.Outcome.Halted) {
    EXPECT_EQ(0u, R.Outcome.Status) << "the command did not return EFI_SUCCESS";
  }
  EXPECT_EQ(E.Console, R.Console);

  // Pool: everything freed and wiped, except a block whose free failed,
  // which is wiped all the same.
  for (const auto &Block : R.Freed) {
    EXPECT_TRUE(Block.WasZero) << Block.Size << "-byte block freed without being cleared";
  }
  if (E.LiveSize == 0) {
    EXPECT_TRUE(R.Live.empty()) << R.Live.size() << " block(s) left allocated";
  } else {
    ASSERT_EQ(1u, R.Live.size());
    EXPECT_EQ(E.LiveSize, R.Live[0].Size);
    EXPECT_TRUE(R.Live[0].WasZero);
  }
  EXPECT_EQ(0u, R.UnknownFrees);
  EXPECT_EQ(0u, R.OpenFiles);

  // The variable changes only through a successful write.
  bool Written = R.Count(Service::SetVariable) > 0 && E.Written;
  if (Written) {
    EXPECT_EQ(Clean.Variable, R.Variable);
  } else {
    EXPECT_EQ(R.VariableBefore, R.Variable) << "the variable changed without a successful write";
  }

  if (E.PrefixOf) {
    ASSERT_EQ(1u, R.Files.size());
    const std::string &Content = R.Files.begin()->second;
    EXPECT_EQ(E.Files.begin()->first, R.Files.begin()->first);
    EXPECT_LT(Content.size(), E.PrefixOf->size());
    EXPECT_EQ(0, E.PrefixOf->compare(0, Content.size(), Content)) << "the file is not a prefix of the log";
  } else {
    EXPECT_EQ(E.Files, R.Files);
  }
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryServiceCallFailsInTurn) {
  const Scenario &S = GetParam();
  Sweep Sw(S);
  const Record &Clean = Sw.Clean();

  // The clean run itself: its result, a wiped pool, and a log that holds
  // exactly what the console showed.
  ASSERT_FALSE(Clean.Outcome.Halted);
  EXPECT_TRUE(Clean.Live.empty());
  for (const auto &Block : Clean.Freed) {
    EXPECT_TRUE(Block.WasZero);
  }
  if (auto Log = CleanLog(Clean)) {
    EXPECT_EQ(zelfuzz::LogFromConsole(Clean.Console, zelfuzz::EchoOf(ArgvOf(S)), Log->ShellName),
              Log->Content);
    // The allocations come in the run's order: the log buffer, then the
    // run's buffer; they are freed in the same order.
    ASSERT_GE(Clean.Freed.size(), 1u);
    EXPECT_EQ(ZEL_LOG_BUFFER_SIZE, Clean.Freed[0].Size);
    if (Clean.Freed.size() > 1) {
      EXPECT_EQ(2 * ZEL_MAX_DATA_SIZE_PER_STORAGE, Clean.Freed[1].Size);
    }
  } else {
    EXPECT_TRUE(Clean.Files.empty());
  }

  std::map<std::string, unsigned> Injected;
  unsigned Total = 0;
  for (size_t I = 0; I < host::kServiceCount; I++) {
    Service Svc = static_cast<Service>(I);
    std::vector<FaultKind> Kinds = {FaultKind::Status};
    if (Svc == Service::AllocatePool) {
      Kinds.push_back(FaultKind::NullAddress);
    }
    if (Svc == Service::WriteFile) {
      Kinds.push_back(FaultKind::ShortWrite);
    }
    unsigned Stride = Svc == Service::OutputString ? S.ConsoleStride : 1;
    for (unsigned Nth = 1; Nth <= Clean.Count(Svc); Nth += Stride) {
      for (FaultKind Kind : Kinds) {
        host::Fault F;
        F.Svc = Svc;
        F.Nth = Nth;
        F.Kind = Kind;
        F.Status = Kind == FaultKind::Status ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        SCOPED_TRACE(std::string(S.Name) + " with " + FaultName(F));
        std::optional<Expected> E = Sw.For(F);
        ASSERT_TRUE(E.has_value()) << "no expectation for this call";
        Record R = RunOnce(S, S.Variable, F);
        CheckFaultedRun(Clean, *E, R);
        Injected[host::ServiceName(Svc)]++;
        Total++;
        if (::testing::Test::HasFailure()) {
          return; // one broken fault is enough to read; the rest would repeat it
        }
      }
    }
  }
  std::string Summary;
  for (const auto &Entry : Injected) {
    Summary += " " + Entry.first + ":" + std::to_string(Entry.second);
  }
  RecordProperty("faults", static_cast<int>(Total));
  RecordProperty("per_service", Summary);
  std::printf("[ sweep    ] %s: %u faults:%s\n", S.Name, Total, Summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &Info) { return Info.param.Name; });

} // namespace
