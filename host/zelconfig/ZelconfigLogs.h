// Where zelconfig's log files go. ZelConfig names its log file relative to
// the current directory unless -z gives a directory; zelconfig keeps that
// name (the console and the log show it as the core writes it) and gives
// a bare name a home: the log directory (/var/log/zelconfig, made by the
// package) when this run may write there, else the current directory as
// the UEFI Shell would. The documents and zelconfig's own lines give the
// file's real path.
#pragma once

#include <string>

#include "backends/HostFiles.h"
#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

// The directory a bare log name is created in: Directory when the command
// line gives no -z and the run may create files in Directory; else "" (the
// current directory).
std::string LogHome(const Parsed &Command, const std::string &Directory);

// The run's log path as a Linux path (the core's '\' separators, and the
// log directory in front of a bare name): the file actually written, the
// next free name where another run of the same second held the core's.
void UseRealLogPath(zelrender::Model &Run, const host::NativeFiles &Files);

} // namespace zelconfig
