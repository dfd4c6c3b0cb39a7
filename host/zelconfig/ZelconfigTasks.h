// The tasks of -t from the task catalogue, for people and for shells: the
// list zelconfig --list-tasks prints (the man page's TASKS section and the
// bash completion read the same list), and the hint that follows a command
// line whose -p or -e does not fit its task.
#pragma once

#include <string>

namespace zelconfig {

// Value in hexadecimal as ZelConfig reads it, at least Digits digits ("1A").
std::string HexDigits(unsigned Value, int Digits);

// zelconfig --list-tasks: one line per task (its number in hex as -t takes
// it, its name, what it needs of -p and -e), each task's -p values on
// lines of their own below it.
std::string TaskListText();

// What -p and -e task Task takes, in one sentence: "task 19 (KRM Handler)
// takes -p 0 (UnProvision KRM), 1 (Provision KRM) or 2 (Lock KRM)"; a
// task that takes no -p says so; a number that is no task gives the tasks.
std::string TaskUsageHint(unsigned Task);

} // namespace zelconfig
