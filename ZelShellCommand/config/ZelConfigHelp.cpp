// Usage synopsis and help pages of ZelConfig. (Placeholder until built.)
#include "../ZelShellCommands.h"

VOID ZelPrintUsage(VOID) {}
VOID ZelPrintHelp(VOID) {}
