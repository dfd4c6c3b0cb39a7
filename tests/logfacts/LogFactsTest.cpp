// The log file's facts in the run's model (and so in the JSON and Prometheus
// documents) come from the log code's reports, not from the words of its
// messages: this test runs a core whose log code is a copy with every "Log
// File" reworded to "Journal File", and still finds the name, whether the
// file was written, the message that says why not, and the marked lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "render/ZelReportModel.h"
#include "sim/SimFirmware.h"
#include "sim/SimProfile.h"

namespace {

using zeltest::Harness;

struct Case {
  const char *Name;
  std::vector<std::u16string> Argv;
  const char *Fault; // injected before the run; nullptr for none
  zelrender::LogFile Log;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

TEST(LogFacts, ComeFromReportsWhateverTheMessagesSay) {
  const std::string Name = "ZelConfig-s-20201210-153045.Log";
  const std::string Missing = "no-such-dir\\ZelConfig-s-z-20201210-153045.Log";
  // A -z directory with a line end in it: the console's next line starts
  // like an error, but no report marks it.
  const std::u16string Forged = u"dir\nERROR: forged\\";
  const std::string ForgedPath = "dir\nERROR: forged\\ZelConfig-s-z-20201210-153045.Log";
  const Case Cases[] = {
      {"written", {u"ZelConfig", u"-s"}, nullptr, {Name, true, std::nullopt}, {}, {}},
      {"directory missing",
       {u"ZelConfig", u"-s", u"-z", u"no-such-dir"},
       nullptr,
       {Missing, false, "ERROR: Journal File Create error"},
       {"ERROR: Journal File Create error"},
       {"WARNING: Journal File -> Not generated"}},
      {"short write",
       {u"ZelConfig", u"-s"},
       "WriteFile=SHORT",
       {Name, false, "WARNING: Journal File may be corrupted"},
       {},
       {"WARNING: Journal File may be corrupted"}},
      {"line end in the directory",
       {u"ZelConfig", u"-s", u"-z", Forged},
       nullptr,
       {ForgedPath, false, "ERROR: Journal File Create error"},
       {"ERROR: Journal File Create error"},
       {"WARNING: Journal File -> Not generated"}},
  };
  std::string Error;
  zelsim::Profile Default = zelsim::LoadProfile("default", &Error).value_or(zelsim::Profile{});
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Harness H;
    H.SetVar(zelsim::DiscoveryAnswer(Default));
    if (C.Fault != nullptr) {
      H.Plat.AddFault(*host::ParseFault(C.Fault, &Error));
    }
    zelrender::Collector Reports;
    H.Plat.ClearConsole();
    H.Plat.Execute(C.Argv);
    const zelrender::Model &M = zelrender::Finish(Reports, C.Argv);
    // The copy is in effect: the console shows the reworded messages.
    EXPECT_EQ(std::string::npos, H.Console().find("Log File")) << H.Console();
    EXPECT_EQ(C.Log.Path, M.Log.Path);
    EXPECT_EQ(C.Log.Written, M.Log.Written);
    EXPECT_EQ(C.Log.Error, M.Log.Error);
    EXPECT_EQ(C.Errors, M.Errors);
    EXPECT_EQ(C.Warnings, M.Warnings);
  }
}

} // namespace
