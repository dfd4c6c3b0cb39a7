// Usage synopsis and help pages of ZelConfig. Every text goes through
// OutputString, so it reaches the console and, when a log file is open, the
// log; the key prompts between the pages go to the console only.
#include "../ZelShellCommands.h"

namespace {

CONST CHAR16 *CONST kUsage[] = {
    u"ZelConfig",
    u" [-h] [-s] [-t <Task>] [-p <Info>] [-e <Data>]\n",
    u"               [-n] [-v] [-z <Path>]\n",
    u"           -h  Display help message\n",
    u"    -z <Path>  Specify directory pathname of the log file\n",
    u"           -s  Analyze ZEL information\n",
    u"    -t <Task>  Initiate ZEL Task\n",
    u"    -p <Info>  Operation for ZEL Task (if required)\n",
    u"    -e <Data>  Data for ZEL Task operation (if required)\n",
    u"           -n  Do not issue system reset after initiating ZEL task\n",
    u"           -v  Execute the program in verbose mode\n",
};

CONST CHAR16 *CONST kPage1[] = {
    u"This command can be used to configure different features in the platform.\n",
    u"\n",
    u"This command initiates the ZEL task by writing the necessary information in\n",
    u"ZEL non-volatile storage. During the next system reset, BIOS performs the\n",
    u"ZEL task and updates the status in ZEL non-volatile storage.\n",
    u"\n",
    u"After reboot, the parameter -s can be used to analyze the result of ZEL task.\n",
    u"\n",
    u"1. The output is saved in a log file.\n",
    u"   The parameter -z specifies the <Path> of the directory where the log file\n",
    u"   is generated. The <Path> can be specified in 'drv:/path/' format.\n",
    u"   If the parameter -z is not specified, the log file is generated in the\n",
    u"   current directory.\n",
    u"   The log filename is generated dynamically using the specified parameters,\n",
    u"   date, and time. If the log file is already present, it is overwritten.\n",
    u"   If any error in the specified parameters, the log file is not generated.\n",
    u"\n",
};

CONST CHAR16 *CONST kPage2[] = {
    u"2. The parameter -t is used to specify the ZEL Task to be initiated.\n",
    u"3. The parameter -p is used to specify the operation for the ZEL Task.\n",
    u"4. The parameter -e is used to specify the data for the operation for\n",
    u"   the ZEL Task.\n",
    u"5. If the parameter -n is not specified, the command initiates the ZEL task\n",
    u"   and then resets the system.\n",
    u"   If the parameter -n is specified, the command initiates the ZEL task but\n",
    u"   does not reset the system. System MUST be reset to perform the ZEL task.\n",
    u"6. The parameters -p, -e, and -n are valid only with the parameter -t.\n",
    u"7. The parameter -s is used to analyze ZEL information in non-volatile storage.\n",
    u"8. The parameter -s and -t cannot be specified at the same time.\n",
    u"9. The parameters can be specified in any order and are not case-sensitive.\n",
    u"10.If the parameter -h is specified, other parameters (if any) are ignored.\n",
};

CONST CHAR16 *CONST kPage3[] = {
    u"The ZEL task for the platform feature is specified by <Task> with the\n",
    u"parameter -t. The <Task> must be specified in Hex and is perfofmed only\n",
    u"if the platform supports the associated features.\n",
    u"\n",
    u"The following <Task> are supported.\n",
    u"  <Task>  Description and Example\n",
    u"    01    Feature Support Discovery: -t 1\n",
    u"    02    Feature Enable Status Discovery: -t 02\n",
    u"    03    Enable VBH/dTPM: -t 3\n",
    u"    04    dTPM Owner Clear Only: -t 04\n",
    u"    05    dTPM Clear and dTPM Activation: -t 5\n",
    u"    06    dTPM Clear and Enable VBH/dTPM: -t 06\n",
    u"    0B    Enable VBH/fTPM: -t 0B\n",
    u"    0C    fTPM Owner Clear Only: -t C\n",
    u"    0D    fTPM Clear and TPM Activation: -t 0D\n",
    u"    0E    fTPM Clear and Enable VBH/fTPM: -t E\n",
    u"    0F    Disable VBH only: -t 0F\n",
    u"    10    Disable DTPM only: -t 10\n",
    u"    11    Disable FTPM only: -t 11\n",
    u"    17    GNQ/XRGNQ Handler: The parameter -p is required, see below\n",
    u"    19    KRM Handler: The parameter -p is required, see below\n",
    u"    1A    QRN Handler: The parameters -p and -e are required, see below\n",
};

CONST CHAR16 kInfoTableHead[] = u"  <Info>  Operation and Example\n";

CONST CHAR16 *CONST kPage4[] = {
    u"Some ZEL tasks (e.g. 'GNQ/XRGNQ Handler' and 'KRM Handler') require the\n",
    u"operation <Info> to be specified with the parameter -p. The <Info> must\n",
    u"be specified in Hex.\n",
    u"\n",
    u"The following <Info> are supported for GNQ/XRGNQ Handler.\n",
    kInfoTableHead,
    u"    00    Disable GNQ only: -t 17 -p 0\n",
    u"    01    Disable XRGNQ only: -p 01 -t 17\n",
    u"    02    Disable both GNQ and XRGNQ: -p 2 -t 17\n",
    u"    03    Enable GNQ only: -t 17 -p 03\n",
    u"    04    Enable XRGNQ only: -t 17 -p 4\n",
    u"    05    Enable both GNQ and XRGNQ: -p 05 -t 17\n",
    u"\n",
    u"The following <Info> are supported for KRM Handler.\n",
    kInfoTableHead,
    u"    00    UnProvision KRM: -t 19 -p 00\n",
    u"    01    Provision KRM: -t 19 -p 1\n",
    u"    02    Lock KRM: -p 02 -t 19\n",
};

CONST CHAR16 *CONST kPage5[] = {
    u"Some ZEL tasks (e.g. 'QRN Handler') require the operation <Info> to be\n",
    u"specified with the parameter -p and the <Data> to be specified with the\n",
    u"parameter -e. The <Info> and <Data> must be specified in Hex.\n",
    u"\n",
    u"The <Data> specifies the #of Key ID Bits for QRN and is required for the\n",
    u"operations to set Key ID Bits for QRN.\n",
    u"\n",
    u"The following <Info> and <Data> are supported for QRN Handler.\n",
    u"  <Info>  <Data>       Operation and Example\n",
    u"    00    Not needed   Disable QRN: -t 1A -p 0\n",
    u"    01    Not needed   Enable QRN: -p 01 -t 1A\n",
    u"    02    Key ID Bits  Set #of Key ID Bits for QRN: -t 1A -p 2 -e 03\n",
    u"                       (Set #of Key ID Bits for QRN to 3)\n",
    u"    03    Key ID Bits  Set #of Key ID Bits and Enable QRN: -e 1 -t 1A -p 3\n",
    u"                       (Set #of Key ID Bits for QRN to 1 and enable QRN)\n",
    u"\n",
};

struct ZEL_HELP_PAGE {
  CONST CHAR16 *CONST *Lines;
  UINTN Count;
};

#define ZEL_PAGE(Lines)                                                                                      \
  { Lines, sizeof(Lines) / sizeof(Lines[0]) }

CONST ZEL_HELP_PAGE kHelpPages[] = {ZEL_PAGE(kPage1), ZEL_PAGE(kPage2), ZEL_PAGE(kPage3), ZEL_PAGE(kPage4),
                                    ZEL_PAGE(kPage5)};

VOID OutputLines(CONST CHAR16 *CONST *Lines, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    OutputString(Lines[Index]);
  }
}

} // namespace

VOID ZelPrintUsage(VOID) {
  OutputLines(kUsage, sizeof(kUsage) / sizeof(kUsage[0]));
}

VOID ZelPrintHelp(VOID) {
  for (CONST ZEL_HELP_PAGE &Page : kHelpPages) {
    // The countdown writes over the prompt's last dot; whatever key (or
    // none) arrives, the next page follows.
    Print(u"\nACTION: Press any key to Continue....");
    ZelReadKeyWithCountdown();
    Print(u"\n\n");
    OutputLines(Page.Lines, Page.Count);
  }
}
