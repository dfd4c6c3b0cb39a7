// Usage synopsis and help pages of ZelConfig. Every line goes through
// OutputAscii, so it reaches the console and, when a log file is open, the
// log; the key prompts between the pages go to the console only.
#include "../ZelShellCommands.h"

namespace {

// ZelConfigMain shows this for -h and also after any parameter message, because
// ZelPrintParameterMessages replaces the flags with ZEL_OPT_HELP. The help pages follow only when
// no message was recorded.
CONST CHAR8 kUsage[] = "ZelConfig [-h] [-s] [-t <Task>] [-p <Info>] [-e <Data>]\n"
                       "               [-n] [-v] [-z <Path>]\n"
                       "           -h  Display help message\n"
                       "    -z <Path>  Specify directory pathname of the log file\n"
                       "           -s  Analyze ZEL information\n"
                       "    -t <Task>  Initiate ZEL Task\n"
                       "    -p <Info>  Operation for ZEL Task (if required)\n"
                       "    -e <Data>  Data for ZEL Task operation (if required)\n"
                       "           -n  Do not issue system reset after initiating ZEL task\n"
                       "           -v  Execute the program in verbose mode\n";

CONST CHAR8 kPage1[] = "This command can be used to configure different features in the platform.\n"
                       "\n"
                       "This command initiates the ZEL task by writing the necessary information in\n"
                       "ZEL non-volatile storage. During the next system reset, BIOS performs the\n"
                       "ZEL task and updates the status in ZEL non-volatile storage.\n"
                       "\n"
                       "After reboot, the parameter -s can be used to analyze the result of ZEL task.\n"
                       "\n"
                       "1. The output is saved in a log file.\n"
                       "   The parameter -z specifies the <Path> of the directory where the log file\n"
                       "   is generated. The <Path> can be specified in 'drv:/path/' format.\n"
                       "   If the parameter -z is not specified, the log file is generated in the\n"
                       "   current directory.\n"
                       "   The log filename is generated dynamically using the specified parameters,\n"
                       "   date, and time. If the log file is already present, it is overwritten.\n"
                       "   If any error in the specified parameters, the log file is not generated.\n"
                       "\n";

// Items 6 and 8 restate rules that ApplyCombinationRules enforces in the parser. The compile-time
// check below does not read this page, so a change to those rules has to be carried over by hand.
CONST CHAR8 kPage2[] = "2. The parameter -t is used to specify the ZEL Task to be initiated.\n"
                       "3. The parameter -p is used to specify the operation for the ZEL Task.\n"
                       "4. The parameter -e is used to specify the data for the operation for\n"
                       "   the ZEL Task.\n"
                       "5. If the parameter -n is not specified, the command initiates the ZEL task\n"
                       "   and then resets the system.\n"
                       "   If the parameter -n is specified, the command initiates the ZEL task but\n"
                       "   does not reset the system. System MUST be reset to perform the ZEL task.\n"
                       "6. The parameters -p, -e, and -n are valid only with the parameter -t.\n"
                       "7. The parameter -s is used to analyze ZEL information in non-volatile storage.\n"
                       "8. The parameter -s and -t cannot be specified at the same time.\n"
                       "9. The parameters can be specified in any order and are not case-sensitive.\n"
                       "10.If the parameter -h is specified, other parameters (if any) are ignored.\n";

// constexpr, as are the next two pages, so that HelpListsCatalogue can read the text while
// compiling. The layout of a task line is therefore fixed: four spaces, two upper-case hex digits,
// four spaces, and a colon directly after the task's name.
constexpr CHAR8 kPage3[] = "The ZEL task for the platform feature is specified by <Task> with the\n"
                           "parameter -t. The <Task> must be specified in Hex and is perfofmed only\n"
                           "if the platform supports the associated features.\n"
                           "\n"
                           "The following <Task> are supported.\n"
                           "  <Task>  Description and Example\n"
                           "    01    Feature Support Discovery: -t 1\n"
                           "    02    Feature Enable Status Discovery: -t 02\n"
                           "    03    Enable VBH/dTPM: -t 3\n"
                           "    04    dTPM Owner Clear Only: -t 04\n"
                           "    05    dTPM Clear and dTPM Activation: -t 5\n"
                           "    06    dTPM Clear and Enable VBH/dTPM: -t 06\n"
                           "    0B    Enable VBH/fTPM: -t 0B\n"
                           "    0C    fTPM Owner Clear Only: -t C\n"
                           "    0D    fTPM Clear and TPM Activation: -t 0D\n"
                           "    0E    fTPM Clear and Enable VBH/fTPM: -t E\n"
                           "    0F    Disable VBH only: -t 0F\n"
                           "    10    Disable DTPM only: -t 10\n"
                           "    11    Disable FTPM only: -t 11\n"
                           "    17    GNQ/XRGNQ Handler: The parameter -p is required, see below\n"
                           "    19    KRM Handler: The parameter -p is required, see below\n"
                           "    1A    QRN Handler: The parameters -p and -e are required, see below\n";

constexpr CHAR8 kPage4[] = "Some ZEL tasks (e.g. 'GNQ/XRGNQ Handler' and 'KRM Handler') require the\n"
                           "operation <Info> to be specified with the parameter -p. The <Info> must\n"
                           "be specified in Hex.\n"
                           "\n"
                           "The following <Info> are supported for GNQ/XRGNQ Handler.\n"
                           "  <Info>  Operation and Example\n"
                           "    00    Disable GNQ only: -t 17 -p 0\n"
                           "    01    Disable XRGNQ only: -p 01 -t 17\n"
                           "    02    Disable both GNQ and XRGNQ: -p 2 -t 17\n"
                           "    03    Enable GNQ only: -t 17 -p 03\n"
                           "    04    Enable XRGNQ only: -t 17 -p 4\n"
                           "    05    Enable both GNQ and XRGNQ: -p 05 -t 17\n"
                           "\n"
                           "The following <Info> are supported for KRM Handler.\n"
                           "  <Info>  Operation and Example\n"
                           "    00    UnProvision KRM: -t 19 -p 00\n"
                           "    01    Provision KRM: -t 19 -p 1\n"
                           "    02    Lock KRM: -p 02 -t 19\n";

// Here the <Data> column stands between the number and the name, which is why the name is searched
// for along the line instead of being expected at a fixed column.
constexpr CHAR8 kPage5[] = "Some ZEL tasks (e.g. 'QRN Handler') require the operation <Info> to be\n"
                           "specified with the parameter -p and the <Data> to be specified with the\n"
                           "parameter -e. The <Info> and <Data> must be specified in Hex.\n"
                           "\n"
                           "The <Data> specifies the #of Key ID Bits for QRN and is required for the\n"
                           "operations to set Key ID Bits for QRN.\n"
                           "\n"
                           "The following <Info> and <Data> are supported for QRN Handler.\n"
                           "  <Info>  <Data>       Operation and Example\n"
                           "    00    Not needed   Disable QRN: -t 1A -p 0\n"
                           "    01    Not needed   Enable QRN: -p 01 -t 1A\n"
                           "    02    Key ID Bits  Set #of Key ID Bits for QRN: -t 1A -p 2 -e 03\n"
                           "                       (Set #of Key ID Bits for QRN to 3)\n"
                           "    03    Key ID Bits  Set #of Key ID Bits and Enable QRN: -e 1 -t 1A -p 3\n"
                           "                       (Set #of Key ID Bits for QRN to 1 and enable QRN)\n"
                           "\n";

// The help pages list every task of the catalogue on a line of its own,
// "    <Task>    <Name>: ...", and every operation of a task as
// "    <Info>    ...<Name>: ...".
constexpr CHAR8 HexDigit(UINT32 Value) {
  // The mask keeps the low four bits, so the caller shifts the digit it wants into place: 0x1A
  // gives '1' after a shift by 4 and 'A' without one.
  return "0123456789ABCDEF"[Value & 0xF];
}

// Tries Name at each position up to the end of the line and accepts it only with a colon right
// behind it, so a name that is merely the beginning of a longer one does not count. The tail of a
// longer one does: "Provision KRM" is also found in "UnProvision KRM:", and only the number that
// PageLists compares first tells those lines apart.
constexpr BOOLEAN LineHolds(CONST CHAR8 *Line, CONST CHAR8 *Name) {
  for (; *Line != 0 && *Line != '\n'; Line++) {
    CONST CHAR8 *L = Line;
    CONST CHAR8 *N = Name;
    // The end of the text stops this too, since its NUL differs from any character still left in
    // Name.
    while (*N != 0 && *L == *N) {
      L++;
      N++;
    }
    if (*N == 0 && *L == ':') {
      return TRUE;
    }
  }
  return FALSE;
}

// TRUE when one line both starts with Number in its column and holds Name. Two digits are
// compared, so only the low eight bits of Number take part.
constexpr BOOLEAN PageLists(CONST CHAR8 *Page, UINT32 Number, CONST CHAR8 *Name) {
  // The two X are placeholders at index 4 and 5; for Number 0x1A the lead compared is "    1A
  // ".
  CONST CHAR8 kLead[] = "    XX    ";
  for (CONST CHAR8 *Line = Page; *Line != 0;) {
    BOOLEAN Lead = TRUE;
    // The bound leaves out the NUL of kLead, so ten characters are compared.
    for (UINT32 Index = 0; Index + 1 < sizeof(kLead); Index++) {
      CHAR8 Want = Index == 4 ? HexDigit(Number >> 4) : Index == 5 ? HexDigit(Number) : kLead[Index];
      Lead = Lead && Line[Index] == Want;
      // A line near the end of the page can be shorter than the lead. The last line of kPage5 is a
      // bare newline, so index 1 is already the NUL; going on would read past the array, which a
      // constant expression does not allow. Lead is FALSE by then, as no wanted character is 0.
      if (Line[Index] == 0) {
        break;
      }
    }
    if (Lead && LineHolds(Line, Name)) {
      return TRUE;
    }
    // Steps just past the next newline. The first test keeps the pointer on the NUL when the text
    // ends without one.
    while (*Line != 0 && *Line++ != '\n') {
    }
  }
  return FALSE;
}

// Checks in one direction only: each catalogue entry needs its line, but a line without an entry
// goes unnoticed, and so do wrong examples after the colon.
constexpr BOOLEAN HelpListsCatalogue() {
  for (CONST ZEL_TASK &Task : kZelTaskCatalogue) {
    if (!PageLists(kPage3, Task.Number, Task.Name)) {
      return FALSE;
    }
    // An operation's number is its position in Operations, so reordering that array changes the
    // numbers the pages must show. A task without operations skips this loop.
    for (UINT32 Info = 0; Info < Task.OperationCount; Info++) {
      CONST CHAR8 *Name = Task.Operations[Info].Name;
      // The operations are spread over two pages, and a line on either one is enough.
      if (!PageLists(kPage4, Info, Name) && !PageLists(kPage5, Info, Name)) {
        return FALSE;
      }
    }
  }
  return TRUE;
}
static_assert(HelpListsCatalogue(), "the help pages do not list every task and operation of the catalogue");

// The order here is the order of display. A page added here is shown but not checked until
// HelpListsCatalogue also searches it.
CONST CHAR8 *CONST kHelpPages[] = {kPage1, kPage2, kPage3, kPage4, kPage5};

// The longest line that goes out in one piece; every line here is shorter.
constexpr UINTN kLineChars = 127;

// Shows and logs Text one line at a time, so that each log text stays one
// line of the page.
VOID OutputLines(CONST CHAR8 *Text) {
  while (*Text != 0) {
    CHAR8 Line[kLineChars + 1];
    UINTN Count = 0;
    while (Count < kLineChars && Text[Count] != 0) {
      Line[Count] = Text[Count];
      // The newline is counted before the loop ends, so it goes out with its line and the next
      // piece starts behind it.
      if (Text[Count++] == '\n') {
        break;
      }
    }
    // Count is at most kLineChars, which leaves the last element of Line for this NUL.
    Line[Count] = 0;
    OutputAscii(Line);
    // Count is at least 1 here because Text was not at its end, so the loop always advances. A
    // blank line is a piece of one character, the newline.
    Text += Count;
  }
}

} // namespace

VOID ZelPrintUsage(VOID) {
  OutputLines(kUsage);
}

// Each page waits for its own prompt, the first one included, so the usage text printed before it
// can be read before it scrolls away.
VOID ZelPrintHelp(VOID) {
  for (CONST CHAR8 *Page : kHelpPages) {
    // The countdown writes over the prompt's last dot; whatever key (or
    // none) arrives, the next page follows.
    AsciiPrint("\nACTION: Press any key to Continue....");
    // The returned key is ignored, so no key ends the help early. Without a key the wait is ten
    // passes of two seconds, about 20 seconds a page; without a key input protocol it returns at
    // once.
    ZelReadKeyWithCountdown();
    // Leaves the line on which the countdown digit still stands, so that the page starts on a
    // fresh one.
    AsciiPrint("\n\n");
    OutputLines(Page);
  }
}
