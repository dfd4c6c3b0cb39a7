// Handler record decoders and their status tables. (Placeholder until built.)
#include "../ZelShellCommands.h"

BOOLEAN ZelAnalyzeGnqXrgnqHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  (void)Data;
  (void)Record;
  return TRUE;
}
BOOLEAN ZelAnalyzeKrmHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  (void)Data;
  (void)Record;
  return TRUE;
}
BOOLEAN ZelAnalyzeQrnHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  (void)Data;
  (void)Record;
  return TRUE;
}
