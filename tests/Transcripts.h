// Transcript pieces that many tests expect word for word (LF line ends;
// zeltest::Crlf turns them into what the console and the log hold).
#pragma once

#include <string>

namespace zeltest {

// Holds expected output as constants, plus two functions that insert a block size into a fixed
// text. Longer transcripts are joined from shorter ones: the initiations contain the forming text
// and the write to the variable, and both reset endings share their first line. A constant must
// stay below the pieces it uses, since these strings are built at start-up in order of definition
// and a later one would be read before it exists. Spaces and blank lines count, because tests
// compare the text exactly.
inline const std::string kBanner = "\n"
                                   "ZelConfig - Shell Command, Version 1.02, 12102020\n"
                                   "Copyright (c) 2020, ZelShellCommands developers. All rights reserved.\n"
                                   "\n";

// The first three lines are what ZelFindNvStorageSize prints by itself; the last one is not part
// of that routine's output, so a test calling it directly cannot use this constant.
inline const std::string kSize = "INFO: Find ZEL NV Storage Size {\n"
                                 "      ZEL NV Storage Size = 0x00001000 bytes\n"
                                 "INFO: Find ZEL NV Storage Size }\n"
                                 "      Max ZEL Data Size per Storage = 0x00001000 bytes\n";

// The options are right-aligned with spaces, and this padding is part of the expected text.
inline const std::string kUsage = "ZelConfig [-h] [-s] [-t <Task>] [-p <Info>] [-e <Data>]\n"
                                  "               [-n] [-v] [-z <Path>]\n"
                                  "           -h  Display help message\n"
                                  "    -z <Path>  Specify directory pathname of the log file\n"
                                  "           -s  Analyze ZEL information\n"
                                  "    -t <Task>  Initiate ZEL Task\n"
                                  "    -p <Info>  Operation for ZEL Task (if required)\n"
                                  "    -e <Data>  Data for ZEL Task operation (if required)\n"
                                  "           -n  Do not issue system reset after initiating ZEL task\n"
                                  "           -v  Execute the program in verbose mode\n";

// Has no line end: whatever is printed next continues on the same line.
inline const std::string kPrompt = "ACTION: Press <S> to Stop and any other key to Continue.....";

// Ten pairs of a backspace and a digit, so each digit overwrites the one before it. The escape \b
// takes no digits, so "\b9" is two characters.
inline const std::string kCountdown = "\b9\b8\b7\b6\b5\b4\b3\b2\b1\b0";

inline const std::string kZelShellBanner =
    "\nZelShell - Shell Command, Version 1.00, 09082020\n"
    "Copyright (c) 2020, ZelShellCommands developers. All rights reserved.\n";

inline const std::string kZelShellAbout =
    "ZelShell command can be used to display the different ZEL commands available\n"
    "in EFI Shell. The output of this command is not saved in any log file i.e. the\n"
    "log file is not generated.\n"
    "\n";

// Closes with a blank line, which is also the end of kZelShellOutput.
inline const std::string kZelShellList =
    "ZelShell     Display ZEL Commands available in EFI Shell\n"
    "ZelConfig    Configure Platform Features: Type 'ZelConfig -h' for details\n"
    "\n";

// The whole output of ZelShell without arguments.
inline const std::string kZelShellOutput = kZelShellBanner + "\n" + kZelShellAbout + kZelShellList;

// The read without analysis of a -t run, of a stored block of Size bytes
// ("0x00000020").
inline std::string ReadForTask(const std::string &Size) {
  // The variable read is nested between the title and end lines of the read flow. Size goes in
  // twice, as found and as returned, and must be written as printed, with 0x and eight digits. A
  // bare number would not match.
  return "INFO: Read ZEL NV Storage {\n"
         "INFO: Read ZEL Data from EFI Variable {\n"
         "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
         "      EFI Variable Read Success: ZEL Data Size = " +
         Size +
         " bytes\n"
         "INFO: Read ZEL Data from EFI Variable } Success, Data Size " +
         Size +
         " bytes\n"
         "INFO: Read ZEL NV Storage } Success\n";
}

// Writing a formed request of Size bytes to the variable, with success.
inline std::string WriteToVariable(const std::string &Size) {
  // The first line belongs to the initiate flow; the rest is what ZelWriteVariable prints when
  // dumps are off.
  return "      Write ZEL Data to NV Storage ->\n"
         "INFO: Write ZEL Data to EFI Variable {\n"
         "      Data Size " +
         Size +
         " bytes\n"
         "INFO: Write ZEL Data to EFI Variable } Success\n";
}

// Forming task 0x03's request (no record, 32 bytes).
inline const std::string kFormTask3 = "INFO: Form ZEL Task Data { Task# 0x03\n"
                                      "INFO: Find ZEL Task Data Size { Task# 0x03\n"
                                      "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000020 bytes\n"
                                      "INFO: Form ZEL Header { Task# 0x03\n"
                                      "INFO: Form ZEL Header } Success\n"
                                      "      ZEL Task Data Formed: Size 0x0020 bytes\n"
                                      "INFO: Form ZEL Task Data } Success, Data Size 0x00000020 bytes\n";

// Initiating task 0x03 and task 0x01 (Feature Support Discovery, 68 bytes),
// up to the initiation's success.
inline const std::string kInitiateTask3 = "INFO: Initiate ZEL Task { Task# 0x03\n" + kFormTask3 +
                                          WriteToVariable("0x00000020") +
                                          "INFO: Initiate ZEL Task } Success\n";
// 0x44 is 68 bytes: the 32 that task 0x03 needs without a record, plus 36 for this task's record.
// That record also brings the two "Form Additional Information" lines, which kFormTask3 lacks. The
// size appears with four digits in the "Formed" line and eight elsewhere, so the two forms are not
// interchangeable.
inline const std::string kInitiateDiscovery =
    "INFO: Initiate ZEL Task { Task# 0x01\n"
    "INFO: Form ZEL Task Data { Task# 0x01\n"
    "INFO: Find ZEL Task Data Size { Task# 0x01\n"
    "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000044 bytes\n"
    "INFO: Form ZEL Header { Task# 0x01\n"
    "INFO: Form ZEL Header } Success\n"
    "INFO: Form Additional Information { Feature Support Discovery Task# 0x01\n"
    "INFO: Form Additional Information } Success\n"
    "      ZEL Task Data Formed: Size 0x0044 bytes\n"
    "INFO: Form ZEL Task Data } Success, Data Size 0x00000044 bytes\n" +
    WriteToVariable("0x00000044") + "INFO: Initiate ZEL Task } Success\n";

// After a request was written: the reset issued, or not requested (-n).
inline const std::string kResetRequired = "INFO: System Reset Required to complete the ZEL Task\n";
// Ends at the announcement of the reset; nothing is expected after it here.
inline const std::string kReset = kResetRequired + "ACTION: Issue system reset....\n";
// Starts with the same line as kReset, so finding only that line does not tell whether the reset
// was issued.
inline const std::string kNoReset = kResetRequired +
                                    "WARNING: System Reset Not Requested by user\n"
                                    "ACTION: To complete the ZEL Task, System MUST be Reset....\n";

} // namespace zeltest
