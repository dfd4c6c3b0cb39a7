// Command-line parser of ZelConfig. (Placeholder until built.)
#include "../ZelShellCommands.h"

CONST CHAR16 *CONST ParameterMessageTable[ZEL_PARAMETER_MESSAGE_COUNT] = {};

VOID ZelParseParameters(UINTN Argc, CHAR16 **Argv) {
  (void)Argc;
  (void)Argv;
}
VOID ZelPrintParameterMessages(CONST CHAR16 *CONST *Table, UINT32 Count) {
  (void)Table;
  (void)Count;
}
