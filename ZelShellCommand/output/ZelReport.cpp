// Reports from the decoders: the observers a host program added see each one
// first; the text renderer then shows it on the console and in the log.
#include "../ZelShellCommands.h"

namespace {

// The text renderer: a field line's label and value, every other shown
// report its text. Facts are not shown.
VOID RenderText(CONST ZEL_REPORT *Report) {
  if (Report->Kind == ZelKindFact) {
    return;
  }
  if (Report->Kind == ZelKindField && Report->Width != ZEL_WIDTH_BYTES) {
    ZelShowFieldAscii(Report->Text, Report->Value, Report->Width);
    return;
  }
  if (Report->Kind == ZelKindMark && Report->Width == ZEL_SHOWN_CONSOLE_ONLY) {
    AsciiPrintText(Report->Text);
    return;
  }
  OutputAscii(Report->Text);
}

} // namespace

#if defined(ZEL_IMAGE)
// The driver image has no host program to observe its reports: it carries
// the text renderer alone, and the facts, which only observers take, cost
// nothing there.
BOOLEAN ZelAddReportObserver(ZEL_REPORT_OBSERVER Observer, VOID *Context) {
  (VOID) Observer;
  (VOID) Context;
  return FALSE;
}

VOID ZelRemoveReportObserver(ZEL_REPORT_OBSERVER Observer, VOID *Context) {
  (VOID) Observer;
  (VOID) Context;
}

VOID ZelObserve(CONST ZEL_REPORT *Report) {
  (VOID) Report;
}
#else
namespace {

struct ZEL_OBSERVER_SLOT {
  ZEL_REPORT_OBSERVER Observer;
  VOID *Context;
};

ZEL_OBSERVER_SLOT mObservers[ZEL_REPORT_OBSERVERS];

} // namespace

BOOLEAN ZelAddReportObserver(ZEL_REPORT_OBSERVER Observer, VOID *Context) {
  for (ZEL_OBSERVER_SLOT &Slot : mObservers) {
    if (Slot.Observer == nullptr) {
      Slot.Observer = Observer;
      Slot.Context = Context;
      return TRUE;
    }
  }
  return FALSE;
}

VOID ZelRemoveReportObserver(ZEL_REPORT_OBSERVER Observer, VOID *Context) {
  for (ZEL_OBSERVER_SLOT &Slot : mObservers) {
    if (Slot.Observer == Observer && Slot.Context == Context) {
      Slot.Observer = nullptr;
      Slot.Context = nullptr;
    }
  }
}

BOOLEAN ZelObserved(VOID) {
  for (CONST ZEL_OBSERVER_SLOT &Slot : mObservers) {
    if (Slot.Observer != nullptr) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID ZelObserve(CONST ZEL_REPORT *Report) {
  for (CONST ZEL_OBSERVER_SLOT &Slot : mObservers) {
    if (Slot.Observer != nullptr) {
      Slot.Observer(Slot.Context, Report);
    }
  }
}
#endif

VOID ZelReport(CONST ZEL_REPORT *Report) {
  ZelObserve(Report);
  RenderText(Report);
}

VOID ZelReportFieldLine(CONST CHAR8 *Label, UINT16 Offset, UINT32 Value, UINT8 Width) {
  ZEL_REPORT Report = {ZelKindField, 0, Width, Offset, Value, Label, nullptr};
  ZelReport(&Report);
}

VOID ZelReportText(ZEL_REPORT_KIND Kind, UINT8 Tag, CONST CHAR8 *Text) {
  ZEL_REPORT Report = {Kind, Tag, 0, 0, 0, Text, nullptr};
  ZelReport(&Report);
}

#if !defined(ZEL_IMAGE)
VOID ZelReportConsoleText(UINT8 Mark, CONST CHAR8 *Text) {
  ZEL_REPORT Report = {ZelKindMark, Mark, ZEL_SHOWN_CONSOLE_ONLY, 0, 0, Text, nullptr};
  ZelReport(&Report);
}

VOID ZelReportFactData(UINT8 Fact, UINT32 Value, CONST CHAR8 *Text, CONST UINT8 *Data) {
  ZEL_REPORT Report = {ZelKindFact, Fact, 0, 0, Value, Text, Data};
  ZelReport(&Report);
}

VOID ZelReportFact(UINT8 Fact, UINT32 Value) {
  ZelReportFactData(Fact, Value, nullptr, nullptr);
}
#endif
