// The report interface between the decoders and the renderers. The header,
// chain and record decoders (and the storage steps) report what they find:
// each field with its offset, width and raw value, what it means, its
// verdict, the error and warning lines, and silent facts (the task number,
// the variable's status, a record's validity...). The text renderer, the
// only one in the driver image, turns every report into the console and log
// text; a host program may add observers that see the same reports, and the
// text itself as Text and Number reports. Every message the core shows
// carries its kind in its report (a Mark: error or warning), and the log
// file code reports its facts (the file's name, whether it was written, why
// not), so that no observer needs to read the words of a line. A host
// platform's console also reports every text it shows (ZelKindConsole), so
// that an observer sees the lines as they appeared.
#pragma once

#include "../platform/Platform.h"

enum ZEL_REPORT_KIND : UINT8 {
  ZelKindText,    // Text as shown (every fixed text of the run)
  ZelKindNumber,  // Value shown at Width; Tag TRUE with the 0x prefix
  ZelKindField,   // a field opens: label Text, Offset, Width, Value (ZEL_WIDTH_BYTES: Value bytes follow)
  ZelKindMeaning, // Text decodes the field or status that is open
  ZelKindVerdict, // Tag is a ZEL_VERDICT of the open field; Text shows it
  ZelKindMark,    // Tag is a ZEL_MARK for the line being shown (0: none); Text shows it, on the
                  // console alone when Width is ZEL_SHOWN_CONSOLE_ONLY
  ZelKindName,    // Text names the record under decode (shown)
  ZelKindFact,    // Tag is a ZEL_FACT with Value (and Text or Data); nothing shown
  ZelKindConsole, // Text (UTF-8) as the console showed it: every character, console-only texts
                  // included; made by the host platforms' console, never by the core
};

// A field whose value is shown as a run of bytes, most significant first.
#define ZEL_WIDTH_BYTES ((UINT8)3)
// A Mark whose text goes to the console but not into the log.
#define ZEL_SHOWN_CONSOLE_ONLY ((UINT8)1)

enum ZEL_VERDICT : UINT8 {
  ZelVerdictNone,
  ZelVerdictValid,
  ZelVerdictError,
  ZelVerdictWarning,
};

enum ZEL_MARK : UINT8 {
  ZelMarkError = 1,
  ZelMarkWarning,
};

enum ZEL_FACT : UINT8 {
  ZelFactTask = 1,       // Value: the task number (Task bits 0-6) | performed (bit 7 set) << 8
  ZelFactChainRecord,    // Value: Identifier | Length << 8 of the next record the chain walk reads
  ZelFactHeaderValid,    // Value: the header passed its checks
  ZelFactFeature,        // Text: feature label; Value: its mask | supported << 16 | enabled << 17
  ZelFactRecord,         // a record decoder begins; Value: its offset in the block | its Task# << 16
  ZelFactRecordValid,    // Value: the decoder's result
  ZelFactInitiation,     // Value: initiation status code; its text follows as a Meaning
  ZelFactCompletion,     // Value: completion status code or ZEL_NO_CODE; its text follows
  ZelFactTaskSupported,  // Value: one task number of the Feature Support Discovery list
  ZelFactKrmInfoValid,   // Value: Attribute bit 13 of a performed, valid discovery record
  ZelFactKrmSupported,   // Value: KRM State bit 15
  ZelFactKrmLocked,      // Value: KRM State bit 4
  ZelFactKrmProvisioned, // Value: KRM State bit 5
  ZelFactVariableStatus, // Value: the read's EFI status, low 32 bits
  ZelFactVariableSize,   // Value: the bytes read
  ZelFactVariableAttrs,  // Value: the variable's attributes
  ZelFactAnalysis,       // Value: the analysis result
  ZelFactReadFlow,       // Value: the read flow's result
  ZelFactRequest,        // Value: size of the formed request; Data: its bytes
  ZelFactWritten,        // Value: the request was stored in the variable
  ZelFactLogName,        // Data: the log file's name as shown (CHAR16), Value characters long
  ZelFactLogWritten,     // Value: the log file was written whole and closed
  ZelFactLogError,       // Text: the message that tells why the log file is missing or damaged
};

#define ZEL_NO_CODE 0xFFFFFFFFU

struct ZEL_REPORT {
  ZEL_REPORT_KIND Kind;
  UINT8 Tag;
  UINT8 Width;
  UINT16 Offset;
  UINT32 Value;
  CONST CHAR8 *Text;
  CONST UINT8 *Data;
};

typedef VOID (*ZEL_REPORT_OBSERVER)(VOID *Context, CONST ZEL_REPORT *Report);

#define ZEL_REPORT_OBSERVERS 2U

// Adds or removes an observer (host programs only; the driver has none).
BOOLEAN ZelAddReportObserver(ZEL_REPORT_OBSERVER Observer, VOID *Context);
VOID ZelRemoveReportObserver(ZEL_REPORT_OBSERVER Observer, VOID *Context);
#if !defined(ZEL_IMAGE)
// TRUE while an observer is attached (host programs only).
BOOLEAN ZelObserved(VOID);
#endif

// Hands a report to the observers, then to the text renderer.
VOID ZelReport(CONST ZEL_REPORT *Report);

VOID ZelReportFieldLine(CONST CHAR8 *Label, UINT16 Offset, UINT32 Value, UINT8 Width);
VOID ZelReportText(ZEL_REPORT_KIND Kind, UINT8 Tag, CONST CHAR8 *Text);

// Shorthands for the text reports.
#define ZelReportMeaningText(Text) ZelReportText(ZelKindMeaning, 0, (Text))
#define ZelReportVerdictText(Verdict, Text) ZelReportText(ZelKindVerdict, (Verdict), (Text))

#if defined(ZEL_IMAGE)
// The driver image has no observers: a fact is nothing, and a marked message
// is its text shown, logged (OutputAscii) or on the console alone.
inline VOID ZelReportFact(UINT8 Fact, UINT32 Value) {
  (VOID) Fact;
  (VOID) Value;
}
inline VOID ZelReportFactData(UINT8 Fact, UINT32 Value, CONST CHAR8 *Text, CONST UINT8 *Data) {
  (VOID) Fact;
  (VOID) Value;
  (VOID) Text;
  (VOID) Data;
}
inline VOID ZelReportConsoleText(UINT8 Mark, CONST CHAR8 *Text) {
  (VOID) Mark;
  AsciiPrintText(Text);
}
#define ZelReportError(Text) OutputAscii(Text)
#define ZelReportWarning(Text) OutputAscii(Text)
#else
VOID ZelReportFact(UINT8 Fact, UINT32 Value);
VOID ZelReportFactData(UINT8 Fact, UINT32 Value, CONST CHAR8 *Text, CONST UINT8 *Data);
// A marked message shown on the console alone (not logged).
VOID ZelReportConsoleText(UINT8 Mark, CONST CHAR8 *Text);
#define ZelReportError(Text) ZelReportText(ZelKindMark, ZelMarkError, (Text))
#define ZelReportWarning(Text) ZelReportText(ZelKindMark, ZelMarkWarning, (Text))
#endif
#define ZelReportConsoleError(Text) ZelReportConsoleText(ZelMarkError, (Text))
#define ZelReportConsoleWarning(Text) ZelReportConsoleText(ZelMarkWarning, (Text))
