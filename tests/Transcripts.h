// Transcript pieces that many tests expect word for word (LF line ends;
// zeltest::Crlf turns them into what the console and the log hold).
#pragma once

#include <string>

namespace zeltest {

inline const std::string kBanner = "\n"
                                   "ZelConfig - Shell Command, Version 1.02, 12102020\n"
                                   "Copyright (c) 2020, ZelShellCommands developers. All rights reserved.\n"
                                   "\n";

inline const std::string kSize = "INFO: Find ZEL NV Storage Size {\n"
                                 "      ZEL NV Storage Size = 0x00001000 bytes\n"
                                 "INFO: Find ZEL NV Storage Size }\n"
                                 "      Max ZEL Data Size per Storage = 0x00001000 bytes\n";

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

inline const std::string kPrompt = "ACTION: Press <S> to Stop and any other key to Continue.....";

inline const std::string kCountdown = "\b9\b8\b7\b6\b5\b4\b3\b2\b1\b0";

inline const std::string kZelShellBanner =
    "\nZelShell - Shell Command, Version 1.00, 09082020\n"
    "Copyright (c) 2020, ZelShellCommands developers. All rights reserved.\n";

inline const std::string kZelShellAbout =
    "ZelShell command can be used to display the different ZEL commands available\n"
    "in EFI Shell. The output of this command is not saved in any log file i.e. the\n"
    "log file is not generated.\n"
    "\n";

inline const std::string kZelShellList =
    "ZelShell     Display ZEL Commands available in EFI Shell\n"
    "ZelConfig    Configure Platform Features: Type 'ZelConfig -h' for details\n"
    "\n";

// The whole output of ZelShell without arguments.
inline const std::string kZelShellOutput = kZelShellBanner + "\n" + kZelShellAbout + kZelShellList;

} // namespace zeltest
