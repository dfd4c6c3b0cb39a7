// Feature Support Discovery record decoder. (Placeholder until built.)
#include "../ZelShellCommands.h"

BOOLEAN ZelAnalyzeFeatureDiscoveryInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  (void)Data;
  (void)Record;
  return TRUE;
}
