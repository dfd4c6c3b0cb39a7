// ZelConfig -h: the synopsis, the five help pages with a key prompt before
// each, and the log file that holds the texts but none of the prompts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Harness.h"
#include "Transcripts.h"
#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace {

using zeltest::Crlf;

using zeltest::kBanner;

using zeltest::kUsage;

// Builds the expected console and the expected log from the same page texts, so that the two
// differ just where the program must treat them differently: the prompts, the file name announced
// at the start and the echoed command line. Each test prepares a new harness, sets keys or takes
// key input away, runs one command line, and then compares whole texts. The texts are written with
// LF and pass through Crlf at the comparison. Stall times and service counts show how the prompts
// were ended.
const std::string kPages[5] = {
    "This command can be used to configure different features in the platform.\n"
    "\n"
    "This command initiates the ZEL task by writing the necessary information in\n"
    "ZEL non-volatile storage. During the next system reset, BIOS performs the\n"
    "ZEL task and updates the status in ZEL non-volatile storage.\n"
    "\n"
    "After reboot, the parameter -s can be used to analyze the result of ZEL task.\n"
    "\n"
    "1. The output is saved in a log file.\n"
    "   The parameter -z specifies the <Path> of the directory where the log file\n"
    "   is generated. The <Path> can be specified in 'drv:/path/' format.\n"
    "   If the parameter -z is not specified, the log file is generated in the\n"
    "   current directory.\n"
    "   The log filename is generated dynamically using the specified parameters,\n"
    "   date, and time. If the log file is already present, it is overwritten.\n"
    "   If any error in the specified parameters, the log file is not generated.\n"
    "\n",

    "2. The parameter -t is used to specify the ZEL Task to be initiated.\n"
    "3. The parameter -p is used to specify the operation for the ZEL Task.\n"
    "4. The parameter -e is used to specify the data for the operation for\n"
    "   the ZEL Task.\n"
    "5. If the parameter -n is not specified, the command initiates the ZEL task\n"
    "   and then resets the system.\n"
    "   If the parameter -n is specified, the command initiates the ZEL task but\n"
    "   does not reset the system. System MUST be reset to perform the ZEL task.\n"
    "6. The parameters -p, -e, and -n are valid only with the parameter -t.\n"
    "7. The parameter -s is used to analyze ZEL information in non-volatile storage.\n"
    "8. The parameter -s and -t cannot be specified at the same time.\n"
    "9. The parameters can be specified in any order and are not case-sensitive.\n"
    "10.If the parameter -h is specified, other parameters (if any) are ignored.\n",

    "The ZEL task for the platform feature is specified by <Task> with the\n"
    "parameter -t. The <Task> must be specified in Hex and is perfofmed only\n"
    "if the platform supports the associated features.\n"
    "\n"
    "The following <Task> are supported.\n"
    "  <Task>  Description and Example\n"
    "    01    Feature Support Discovery: -t 1\n"
    "    02    Feature Enable Status Discovery: -t 02\n"
    "    03    Enable VBH/dTPM: -t 3\n"
    "    04    dTPM Owner Clear Only: -t 04\n"
    "    05    dTPM Clear and dTPM Activation: -t 5\n"
    "    06    dTPM Clear and Enable VBH/dTPM: -t 06\n"
    "    0B    Enable VBH/fTPM: -t 0B\n"
    "    0C    fTPM Owner Clear Only: -t C\n"
    "    0D    fTPM Clear and TPM Activation: -t 0D\n"
    "    0E    fTPM Clear and Enable VBH/fTPM: -t E\n"
    "    0F    Disable VBH only: -t 0F\n"
    "    10    Disable DTPM only: -t 10\n"
    "    11    Disable FTPM only: -t 11\n"
    "    17    GNQ/XRGNQ Handler: The parameter -p is required, see below\n"
    "    19    KRM Handler: The parameter -p is required, see below\n"
    "    1A    QRN Handler: The parameters -p and -e are required, see below\n",

    "Some ZEL tasks (e.g. 'GNQ/XRGNQ Handler' and 'KRM Handler') require the\n"
    "operation <Info> to be specified with the parameter -p. The <Info> must\n"
    "be specified in Hex.\n"
    "\n"
    "The following <Info> are supported for GNQ/XRGNQ Handler.\n"
    "  <Info>  Operation and Example\n"
    "    00    Disable GNQ only: -t 17 -p 0\n"
    "    01    Disable XRGNQ only: -p 01 -t 17\n"
    "    02    Disable both GNQ and XRGNQ: -p 2 -t 17\n"
    "    03    Enable GNQ only: -t 17 -p 03\n"
    "    04    Enable XRGNQ only: -t 17 -p 4\n"
    "    05    Enable both GNQ and XRGNQ: -p 05 -t 17\n"
    "\n"
    "The following <Info> are supported for KRM Handler.\n"
    "  <Info>  Operation and Example\n"
    "    00    UnProvision KRM: -t 19 -p 00\n"
    "    01    Provision KRM: -t 19 -p 1\n"
    "    02    Lock KRM: -p 02 -t 19\n",

    "Some ZEL tasks (e.g. 'QRN Handler') require the operation <Info> to be\n"
    "specified with the parameter -p and the <Data> to be specified with the\n"
    "parameter -e. The <Info> and <Data> must be specified in Hex.\n"
    "\n"
    "The <Data> specifies the #of Key ID Bits for QRN and is required for the\n"
    "operations to set Key ID Bits for QRN.\n"
    "\n"
    "The following <Info> and <Data> are supported for QRN Handler.\n"
    "  <Info>  <Data>       Operation and Example\n"
    "    00    Not needed   Disable QRN: -t 1A -p 0\n"
    "    01    Not needed   Enable QRN: -p 01 -t 1A\n"
    "    02    Key ID Bits  Set #of Key ID Bits for QRN: -t 1A -p 2 -e 03\n"
    "                       (Set #of Key ID Bits for QRN to 3)\n"
    "    03    Key ID Bits  Set #of Key ID Bits and Enable QRN: -e 1 -t 1A -p 3\n"
    "                       (Set #of Key ID Bits for QRN to 1 and enable QRN)\n"
    "\n",
};

// Has no line break at its end, because the countdown digits go on the same line; the code that
// joins the pages adds the two breaks after them.
const std::string kPagePrompt = "\nACTION: Press any key to Continue....";
using zeltest::kCountdown;

// Console of the pages: each after its prompt, the countdown as far as the
// key (or all ten digits), and the two line breaks.
std::string PagesOnConsole(const std::string &Keys) {
  std::string Out;
  for (size_t Page = 0; Page < 5; Page++) {
    // A '.' or a missing character means that no key comes during that prompt. The size is tested
    // first, so a script shorter than five is not read past its end. With "S.q.\r" pages 0, 2 and
    // 4 get a key, and pages 1 and 3 run through the whole countdown.
    bool Key = Page < Keys.size() && Keys[Page] != '.';
    Out += kPagePrompt + (Key ? std::string("\b9") : kCountdown) + "\n\n" + kPages[Page];
  }
  return Out;
}

// The log's version of the pages: the same texts in the same order, joined with nothing between
// them.
std::string AllPages() {
  std::string Out;
  for (const std::string &Page : kPages) {
    Out += Page;
  }
  return Out;
}

// The date and time are those of the harness's fixed clock, 2020-12-10T15:30:45.
const std::string kLogName = "ZelConfig-h-20201210-153045.Log";

TEST(Help, PagesFollowKeysOrExpiredCountdownsAndTheLogHoldsNoPrompt) {
  struct {
    const char *Keys;
    uint64_t Stalled;
  } const Cases[] = {
      {"abcde", 5 * 2000000ull},
      {"", 5 * 20000000ull},
      {"S.q.\r", 3 * 2000000ull + 2 * 20000000ull},
  };
  for (const auto &C : Cases) {
    // A new harness for each case gives an empty directory and fresh counters, so the stall time
    // and the Reset calls checked below belong to this run alone.
    zeltest::Harness H;
    H.Plat.SetKeyScript(C.Keys);
    auto Outcome = H.Run("ZelConfig -h");
    EXPECT_EQ(0u, Outcome.Status);
    EXPECT_EQ(Crlf("INFO: Log Filename -> " + kLogName + "\n" + kBanner + kUsage + PagesOnConsole(C.Keys) +
                   "\nINFO: Log File -> " + kLogName + "\n"),
              H.Console())
        << C.Keys;
    // The log opens with the echoed command line, with a blank after its last word, where the
    // console has the line announcing the file name. Both end with the same closing line.
    EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -h \n\n" + kBanner + kUsage + AllPages() +
                   "\nINFO: Log File -> " + kLogName + "\n"),
              H.ReadFile(kLogName))
        << C.Keys;
    // A full countdown stalls 20000000 microseconds for its ten digits, and a key that is already
    // there ends it after the first digit, at 2000000. For "S.q.\r" that makes 3 * 2000000 + 2 *
    // 20000000 = 46000000.
    EXPECT_EQ(C.Stalled, H.Plat.StalledMicroseconds()) << C.Keys;
    // One call for each of the five pages, whether its prompt was ended by a key or by the
    // countdown.
    EXPECT_EQ(5u, H.Plat.CallCount(host::Service::Reset)) << C.Keys;
    // Help reads no storage.
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::GetVariable));
  }
}

TEST(Help, WithoutKeyInputThePagesFollowAtOnce) {
  zeltest::Harness H;
  // Must come before the run, since the prompts depend on it: without key input they show no
  // digit, wait for nothing and read no key.
  H.Plat.SetKeyInputPresent(false);
  H.Run("ZelConfig -H");
  std::string Pages;
  for (const std::string &Page : kPages) {
    // PagesOnConsole cannot serve here, because it puts at least the digit 9 after each prompt.
    Pages += kPagePrompt + "\n\n" + Page;
  }
  // The switch goes into the file name as it was typed, so -H gives a capital H.
  const std::string Name = "ZelConfig-H-20201210-153045.Log";
  EXPECT_EQ(Crlf("INFO: Log Filename -> " + Name + "\n" + kBanner + kUsage + Pages + "\nINFO: Log File -> " +
                 Name + "\n"),
            H.Console());
  EXPECT_EQ(0u, H.Plat.StalledMicroseconds());
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::ReadKeyStrokeEx));
}

TEST(Help, HelpWithPathLogsIntoThatDirectory) {
  zeltest::Harness H;
  // The directory has to exist before the run, as creating the log file does not make it.
  std::filesystem::create_directory(H.Root + "/logs");
  H.Plat.SetKeyScript("12345");
  H.Run("ZelConfig -h -z fs0:\\logs");
  // Both switches are in the name but the value of -z is not; it becomes the directory, with a
  // backslash put before the file name.
  const std::string Name = "fs0:\\logs\\ZelConfig-h-z-20201210-153045.Log";
  EXPECT_EQ(Crlf("INFO: Log Filename -> " + Name + "\n" + kBanner + kUsage + PagesOnConsole("12345") +
                 "\nINFO: Log File -> " + Name + "\n"),
            H.Console());
  EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -h -z fs0:\\logs \n\n" + kBanner + kUsage + AllPages() +
                 "\nINFO: Log File -> " + Name + "\n"),
            H.ReadFile("logs/ZelConfig-h-z-20201210-153045.Log"));
  // Files lists regular files and skips directories, so an empty list shows that no log was left
  // in the root, which is the current directory.
  EXPECT_TRUE(H.Files().empty());
}

} // namespace
