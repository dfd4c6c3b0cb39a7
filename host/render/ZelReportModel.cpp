#include "render/ZelReportModel.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/HostPlatform.h"
#include "platform/RunState.h"

namespace zelrender {

namespace {

constexpr unsigned kWidthBytes[] = {1, 2, 4};
constexpr int kMarkNone = 0;

// "      Offset 0x04-0x05, Total Length: " -> "Total Length"; labels without
// an offset part lose only their blanks and their colon or question mark.
std::string FieldName(const std::string &Label) {
  std::string Name = Label;
  size_t Offset = Name.find("Offset ");
  if (Offset != std::string::npos) {
    size_t Comma = Name.find(", ", Offset);
    Name = Comma == std::string::npos ? Name : Name.substr(Comma + 2);
  }
  Name = Trimmed(Name);
  while (!Name.empty() && (Name.back() == ':' || Name.back() == '?' || Name.back() == ' ')) {
    Name.pop_back();
  }
  // "Feature   Enabled" lines up with "Feature Supported" on the console; the
  // name has one blank.
  std::string Single;
  for (char C : Name) {
    if (C != ' ' || Single.empty() || Single.back() != ' ') {
      Single += C;
    }
  }
  return Single;
}

std::string NumberText(uint32_t Value, unsigned Width, bool Prefix) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), Prefix ? "0x%0*X" : "%0*X", static_cast<int>(kWidthBytes[Width] * 2),
                Value);
  return Text;
}

} // namespace

std::string Utf8(const CHAR8 *Text) {
  return Text == nullptr ? std::string() : std::string(Text);
}

std::string Utf8(const std::u16string &Text) {
  return host::Utf16ToUtf8(Text);
}

std::string StatusText(uint32_t Code) {
  // The low 32 bits of a status lose its error bit. The variable read ends
  // in EFI_SUCCESS or an error, never a warning, so any other code is the
  // error of that number.
  EFI_STATUS Status = Code;
  if (Code != 0) {
    Status |= EFI_STATUS(1) << (sizeof(EFI_STATUS) * 8 - 1);
  }
  return host::StatusName(Status);
}

// The text a report shows, without the separator before it and the line end
// after it: ", Task performed" -> "Task performed", "Task successful\n" ->
// "Task successful".
std::string Trimmed(const std::string &Text) {
  size_t Begin = 0;
  while (Begin < Text.size() && (Text[Begin] == ' ' || Text[Begin] == ',')) {
    Begin++;
  }
  size_t End = Text.size();
  while (End > Begin && (Text[End - 1] == '\n' || Text[End - 1] == '\r' || Text[End - 1] == ' ')) {
    End--;
  }
  return Text.substr(Begin, End - Begin);
}

const Model &Finish(Collector &Reports, const std::vector<std::u16string> &Argv) {
  Model &M = Reports.Result();
  const host::CommandState Line = host::LastCommand();
  M.Argv = Argv;
  M.Rejected = Line.Rejected;
  // A rejected command line leaves only -h in the flags; it still asked for
  // a task when one of its words is -t.
  M.TaskRun = Line.Task;
  for (size_t I = 1; M.Rejected && I < Argv.size(); I++) {
    M.TaskRun = M.TaskRun || Argv[I] == u"-t" || Argv[I] == u"-T";
  }
  M.TaskNumber = Line.TaskNumber;
  M.StorageRun = !M.Rejected && (Line.Status || Line.Task);
  return M;
}

std::string Render(const Model &M, const std::string &Kind) {
  if (Kind == "json") {
    return RenderJson(M);
  }
  if (Kind == "check") {
    return RenderCheck(M);
  }
  return Kind == "summary" ? RenderSummary(M) : RenderPrometheus(M);
}

std::string RenderRun(Collector &Reports, const std::vector<std::u16string> &Argv, const std::string &Kind) {
  return Render(Finish(Reports, Argv), Kind);
}

std::optional<bool> Pending(const Model &M) {
  if (!M.Head || !M.Head->Performed || !M.Head->Valid.value_or(false)) {
    return std::nullopt;
  }
  return !*M.Head->Performed;
}

std::string TaskHex(unsigned Task) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Task & 0xFFU);
  return Text;
}

std::optional<bool> KrmProvisioned(const Model &M) {
  for (const Record &R : M.Records) {
    if (R.IsFeatureDiscovery() && R.KrmInfoValid.value_or(false) && R.KrmProvisioned) {
      return R.KrmProvisioned;
    }
  }
  // A KRM Handler answer: its attribute's request bits (0x0001 provision,
  // 0x0002 unprovision) were done when its completion is a success.
  constexpr unsigned kKrmTask = 0x19;
  if (Pending(M).value_or(true) || M.Head->TaskNumber.value_or(0) != kKrmTask) {
    return std::nullopt;
  }
  for (const Record &R : M.Records) {
    const Field *Attribute = R.At(offsetof(ZEL_ADDITIONAL_INFO, Attribute));
    if (R.DecoderTask == kKrmTask && R.Valid.value_or(false) && R.Completion && R.Completion->Code &&
        *R.Completion->Code == 0 && Attribute != nullptr && (Attribute->Value & 0x3) != 0 &&
        (Attribute->Value & 0x3) != 0x3) {
      return (Attribute->Value & 0x1) != 0;
    }
  }
  return std::nullopt;
}

bool Record::IsFeatureDiscovery() const {
  const ZEL_TASK *Task = ZelFindTask(DecoderTask);
  return Task != nullptr && Task->Identifier == ZEL_ID_FEATURE_DISCOVERY;
}

const Field *Record::At(unsigned First) const {
  for (const Field &F : Fields) {
    if (F.First == First) {
      return &F;
    }
  }
  return nullptr;
}

const Field *Model::HeaderField(unsigned First) const {
  if (!Head) {
    return nullptr;
  }
  for (const Field &F : Head->Fields) {
    if (F.First == First) {
      return &F;
    }
  }
  return nullptr;
}

bool Model::VariablePresent() const {
  return VariableStatus && (*VariableStatus == 0 || StatusText(*VariableStatus) == "EFI_BUFFER_TOO_SMALL");
}

Collector::Collector() {
  ZelAddReportObserver(&Collector::Observe, this);
}

Collector::~Collector() {
  ZelRemoveReportObserver(&Collector::Observe, this);
}

VOID Collector::Observe(VOID *Context, CONST ZEL_REPORT *Report) {
  static_cast<Collector *>(Context)->Take(*Report);
}

std::vector<Field> *Collector::Fields() {
  if (!M_.Records.empty()) {
    return &M_.Records.back().Fields;
  }
  return M_.Head ? &M_.Head->Fields : nullptr;
}

void Collector::EndLine() {
  std::string Line = Line_;
  size_t Begin = Line.find_first_not_of(' ');
  Line = Begin == std::string::npos ? std::string() : Line.substr(Begin);
  if (Mark_ == ZelMarkError) {
    M_.Errors.push_back(Line);
  } else if (Mark_ == ZelMarkWarning) {
    M_.Warnings.push_back(Line);
  }
  Line_.clear();
  Mark_ = kMarkNone;
  CollectingBytes_ = false;
}

// The console's text: a backspace takes back the character before it (the
// countdown's digits overwrite each other).
void Collector::Shown(const std::string &Text) {
  for (char C : Text) {
    if (C == '\n') {
      EndLine();
    } else if (C == '\b') {
      if (!Line_.empty()) {
        Line_.pop_back();
      }
    } else if (C != '\r') {
      Line_ += C;
    }
  }
}

// The handlers by report kind, in ZEL_REPORT_KIND order.
const Collector::Handler Collector::kKinds[] = {
    &Collector::TakeNothing, // ZelKindText: shown, and seen again as the console's text
    &Collector::TakeNumber,  &Collector::TakeField, &Collector::TakeMeaning, &Collector::TakeVerdict,
    &Collector::TakeMark,    &Collector::TakeName,  &Collector::TakeFact,    &Collector::TakeConsole,
};

void Collector::Take(const ZEL_REPORT &R) {
  if (R.Kind < std::size(kKinds)) {
    (this->*kKinds[R.Kind])(R);
  }
}

void Collector::TakeNothing(const ZEL_REPORT &) {}

void Collector::TakeConsole(const ZEL_REPORT &R) {
  Shown(Utf8(R.Text));
}

void Collector::TakeNumber(const ZEL_REPORT &R) {
  std::vector<Field> *Open = Fields();
  if (R.Width <= DWORD && CollectingBytes_ && Open != nullptr && !Open->empty()) {
    Open->back().Hex += NumberText(R.Value, R.Width, false);
  }
}

void Collector::TakeField(const ZEL_REPORT &R) {
  std::vector<Field> *Open = Fields();
  if (Open == nullptr) {
    // The header's first field opens it: the header comes before any record.
    M_.Head = Header();
    Open = &M_.Head->Fields;
  }
  Field F;
  F.Name = FieldName(Utf8(R.Text));
  F.First = R.Offset;
  F.Bytes = R.Width == ZEL_WIDTH_BYTES;
  F.Width = F.Bytes ? R.Value : (R.Width <= DWORD ? kWidthBytes[R.Width] : 0);
  F.Last = F.First + (F.Width == 0 ? 0 : F.Width - 1);
  F.Value = F.Bytes ? 0 : R.Value;
  Open->push_back(F);
  CollectingBytes_ = F.Bytes;
  Target_ = Target::Field;
}

void Collector::TakeMeaning(const ZEL_REPORT &R) {
  std::string Text = Trimmed(Utf8(R.Text));
  std::vector<Field> *Open = Fields();
  Record *Rec = M_.Records.empty() ? nullptr : &M_.Records.back();
  if (Target_ == Target::Field && Open != nullptr && !Open->empty()) {
    Open->back().Meaning = Text;
  } else if (Target_ == Target::Initiation && Rec != nullptr && Rec->Initiation) {
    Rec->Initiation->Text = Text;
  } else if (Target_ == Target::Completion && Rec != nullptr && Rec->Completion) {
    Rec->Completion->Text = Text;
  }
}

void Collector::TakeVerdict(const ZEL_REPORT &R) {
  std::vector<Field> *Open = Fields();
  if (Open != nullptr && !Open->empty()) {
    Open->back().Check = static_cast<Verdict>(R.Tag);
  }
  if (R.Tag == ZelVerdictError) {
    Marked(ZelMarkError);
  } else if (R.Tag == ZelVerdictWarning) {
    Marked(ZelMarkWarning);
  }
}

// The first mark of a line decides whether it is an error or a warning.
void Collector::Marked(int Mark) {
  if (Mark_ == kMarkNone) {
    Mark_ = Mark;
  }
}

void Collector::TakeMark(const ZEL_REPORT &R) {
  Marked(R.Tag);
}

void Collector::TakeName(const ZEL_REPORT &R) {
  if (!M_.Records.empty()) {
    M_.Records.back().Name = Utf8(R.Text);
  }
}

namespace {

// The facts that only set one field of the model, of the open header or of
// the open record: a flag (Value != 0) or a number.
template <typename Owner, typename T> struct FactSlot {
  UINT8 Fact;
  std::optional<T> Owner::*Slot;
};

constexpr FactSlot<Model, bool> kModelFlags[] = {
    {ZelFactAnalysis, &Model::Analysis},
    {ZelFactReadFlow, &Model::ReadFlow},
    {ZelFactWritten, &Model::Written},
};
constexpr FactSlot<Model, uint32_t> kModelNumbers[] = {
    {ZelFactVariableStatus, &Model::VariableStatus},
    {ZelFactVariableSize, &Model::VariableSize},
    {ZelFactVariableAttrs, &Model::VariableAttributes},
};
constexpr FactSlot<Header, bool> kHeaderFlags[] = {
    {ZelFactHeaderValid, &Header::Valid},
};
constexpr FactSlot<Record, bool> kRecordFlags[] = {
    {ZelFactRecordValid, &Record::Valid},
    {ZelFactKrmInfoValid, &Record::KrmInfoValid},
    {ZelFactKrmSupported, &Record::KrmSupported},
    {ZelFactKrmLocked, &Record::KrmLocked},
    {ZelFactKrmProvisioned, &Record::KrmProvisioned},
};

// Sets the field the table names for the fact, when its owner is open.
template <typename Owner, typename T, size_t N>
void SetSlot(const FactSlot<Owner, T> (&Table)[N], Owner *Open, const ZEL_REPORT &R) {
  for (const FactSlot<Owner, T> &S : Table) {
    if (S.Fact == R.Tag && Open != nullptr) {
      Open->*S.Slot = static_cast<T>(R.Value);
    }
  }
}

} // namespace

// The facts that do more than set one field.
const Collector::FactHandler Collector::kFacts[] = {
    {ZelFactTask, &Collector::TakeTask},
    {ZelFactFeature, &Collector::TakeFeature},
    {ZelFactRecord, &Collector::TakeRecord},
    {ZelFactChainRecord, &Collector::TakeChainRecord},
    {ZelFactInitiation, &Collector::TakeStatus},
    {ZelFactCompletion, &Collector::TakeStatus},
    {ZelFactTaskSupported, &Collector::TakeTaskSupported},
    {ZelFactRequest, &Collector::TakeRequest},
    {ZelFactLogName, &Collector::TakeLogName},
    {ZelFactLogWritten, &Collector::TakeLogWritten},
    {ZelFactLogError, &Collector::TakeLogError},
};

void Collector::TakeFact(const ZEL_REPORT &R) {
  SetSlot(kModelFlags, &M_, R);
  SetSlot(kModelNumbers, &M_, R);
  SetSlot(kHeaderFlags, M_.Head ? &*M_.Head : nullptr, R);
  SetSlot(kRecordFlags, M_.Records.empty() ? nullptr : &M_.Records.back(), R);
  for (const FactHandler &F : kFacts) {
    if (F.Fact == R.Tag) {
      (this->*F.Take)(R);
    }
  }
}

void Collector::TakeTask(const ZEL_REPORT &R) {
  if (M_.Head) {
    M_.Head->TaskNumber = R.Value & 0xFFU;
    M_.Head->Performed = (R.Value >> 8) != 0;
  }
}

void Collector::TakeFeature(const ZEL_REPORT &R) {
  if (!M_.Head) {
    return;
  }
  Feature F;
  F.Name = FieldName(Utf8(R.Text));
  uint32_t Mask = R.Value & 0xFFFFU;
  while (Mask > 1) {
    Mask >>= 1;
    F.Bit++;
  }
  F.Supported = (R.Value & (1U << 16)) != 0;
  F.Enabled = (R.Value & (1U << 17)) != 0;
  M_.Head->Features.push_back(F);
}

void Collector::TakeRecord(const ZEL_REPORT &R) {
  Record New;
  New.Offset = R.Value & 0xFFFFU;
  New.DecoderTask = R.Value >> 16;
  M_.Records.push_back(New);
  Target_ = Target::None;
}

void Collector::TakeChainRecord(const ZEL_REPORT &R) {
  M_.Chain.push_back({R.Value & 0xFFU, R.Value >> 8});
}

void Collector::TakeStatus(const ZEL_REPORT &R) {
  if (M_.Records.empty()) {
    return;
  }
  Record &Rec = M_.Records.back();
  Status S;
  if (R.Value != ZEL_NO_CODE) {
    S.Code = R.Value;
  }
  (R.Tag == ZelFactInitiation ? Rec.Initiation : Rec.Completion) = S;
  Target_ = R.Tag == ZelFactInitiation ? Target::Initiation : Target::Completion;
}

void Collector::TakeTaskSupported(const ZEL_REPORT &R) {
  if (M_.Records.empty()) {
    return;
  }
  Record &Rec = M_.Records.back();
  if (!Rec.TaskSupported) {
    Rec.TaskSupported.emplace();
  }
  Rec.TaskSupported->push_back(R.Value);
}

void Collector::TakeRequest(const ZEL_REPORT &R) {
  if (R.Data != nullptr) {
    M_.Request = std::vector<uint8_t>(R.Data, R.Data + R.Value);
  }
}

void Collector::TakeLogName(const ZEL_REPORT &R) {
  if (R.Data != nullptr) {
    // The name's CHAR16s, which need not be aligned in the report.
    std::u16string Name(R.Value, u'\0');
    std::memcpy(Name.data(), R.Data, Name.size() * sizeof(char16_t));
    M_.Log.Path = Utf8(Name);
  }
}

void Collector::TakeLogWritten(const ZEL_REPORT &R) {
  M_.Log.Written = R.Value != 0;
}

void Collector::TakeLogError(const ZEL_REPORT &R) {
  if (!M_.Log.Error) {
    M_.Log.Error = Trimmed(Utf8(R.Text));
  }
}

} // namespace zelrender
