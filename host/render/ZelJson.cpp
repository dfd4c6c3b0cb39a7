// The JSON document of a ZelConfig run (schemas/zelconfig.schema.json):
// -s gives the variable, the header, the decoded records, the warnings and
// errors and the result; -t gives the request formed and whether it was
// written. Built from the reports alone.
#include <cstdio>
#include <sstream>

#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigExit.h"

namespace zelrender {

namespace {

constexpr int kSchemaVersion = 2;

// Text as a JSON string, with its quotes. Quotation marks, backslashes and control characters are
// escaped; bytes from 0x80 up pass unchanged, so UTF-8 text stays UTF-8.
std::string Quoted(const std::string &Text) {
  std::string Out = "\"";
  // The unsigned type matters: as a signed char, a UTF-8 byte would be negative, pass the C < 0x20
  // test and be escaped as a control character.
  for (unsigned char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C < 0x20) {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\u%04x", C);
      Out += Escape;
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out + "\"";
}

std::string Bool(bool Value) {
  return Value ? "true" : "false";
}

// Only the specializations below have a body, so an optional of another type needs its own before
// it can be passed here.
template <typename T> std::string OrNull(const std::optional<T> &Value);
template <> std::string OrNull(const std::optional<bool> &Value) {
  return Value ? Bool(*Value) : "null";
}
template <> std::string OrNull(const std::optional<uint32_t> &Value) {
  return Value ? std::to_string(*Value) : "null";
}
template <> std::string OrNull(const std::optional<std::string> &Value) {
  return Value ? Quoted(*Value) : "null";
}

// Items must already be JSON text, since nothing is quoted or escaped here. Indent is that of the
// line the list starts on: items go two blanks deeper and the closing bracket returns to it. The
// opening bracket gets no indent because it follows a key.
std::string List(const std::vector<std::string> &Items, const std::string &Indent) {
  if (Items.empty()) {
    return "[]";
  }
  std::string Out = "[\n";
  for (size_t I = 0; I < Items.size(); I++) {
    Out += Indent + "  " + Items[I] + (I + 1 < Items.size() ? ",\n" : "\n");
  }
  return Out + Indent + "]";
}

std::string Texts(const std::vector<std::string> &Lines, const std::string &Indent) {
  std::vector<std::string> Items;
  for (const auto &L : Lines) {
    Items.push_back(Quoted(L));
  }
  return List(Items, Indent);
}

// The names carry their own quotes because null must be written without them; callers put the
// result in the document as it is.
std::string VerdictName(Verdict V) {
  switch (V) {
  case Verdict::Valid:
    return "\"valid\"";
  case Verdict::Error:
    return "\"not_valid_error\"";
  case Verdict::Warning:
    return "\"not_valid_warning\"";
  default:
    return "null";
  }
}

// Error and Warning both count as not valid. A field that was never checked stays empty, so it
// reads null and not false.
std::optional<bool> IsValid(Verdict V) {
  if (V == Verdict::None) {
    return std::nullopt;
  }
  return V == Verdict::Valid;
}

// A byte field's value is its collected hex digits as a string, because its Value is left at 0;
// other fields give a number. The offset pair is inclusive: a field of width 2 at offset 4 gives
// [4, 5].
std::string FieldObject(const Field &F) {
  std::ostringstream Out;
  Out << "{\"field\": " << Quoted(F.Name) << ", \"offset\": [" << F.First << ", " << F.Last
      << "], \"width\": " << F.Width << ", \"value\": " << (F.Bytes ? Quoted(F.Hex) : std::to_string(F.Value))
      << ", \"meaning\": " << OrNull(F.Meaning) << ", \"verdict\": " << VerdictName(F.Check) << "}";
  return Out.str();
}

std::string Fields(const std::vector<Field> &List_, const std::string &Indent) {
  std::vector<std::string> Items;
  for (const Field &F : List_) {
    Items.push_back(FieldObject(F));
  }
  return List(Items, Indent);
}

// {"value": ..., "valid": ...} of a checked header field.
std::string Checked(const Model &M, unsigned Offset) {
  // The lookup is by the field's first byte and finds nothing when there is no header or the
  // reports did not bring that field; the member is then null.
  const Field *F = M.HeaderField(Offset);
  if (F == nullptr) {
    return "null";
  }
  return "{\"value\": " + std::to_string(F->Value) + ", \"valid\": " + OrNull(IsValid(F->Check)) + "}";
}

// A task number, feature mask or status code as the console shows it.
std::string HexText(uint32_t Value, int Digits) {
  // Digits is a minimum, not a limit: 0x19 with 2 digits gives "0x19", and a larger value grows as
  // needed. Eight digits, the prefix, the quotes and the terminator take 13 of the 16 characters.
  char Text[16];
  std::snprintf(Text, sizeof(Text), "\"0x%0*X\"", Digits, Value);
  return Text;
}

// There are two levels of absence: null when the record reported no such status, and an object
// with null code and hex but its text kept when the status came without a code.
std::string StatusObject(const std::optional<Status> &S) {
  if (!S) {
    return "null";
  }
  return "{\"code\": " + OrNull(S->Code) + ", \"hex\": " + (S->Code ? HexText(*S->Code, 2) : "null") +
         ", \"text\": " + Quoted(S->Text) + "}";
}

std::string HeaderObject(const Model &M) {
  if (!M.Head) {
    return "null";
  }
  const Header &H = *M.Head;
  const std::string I = "    ";
  // The status is read from the collected fields, while the task comes from its own fact, so
  // either can be null without the other.
  const Field *StatusField = M.HeaderField(offsetof(ZEL_HEADER, Status));
  std::vector<std::string> Features;
  for (const Feature &F : H.Features) {
    // The mask is rebuilt from the bit number the collector derived: bit 4 gives 1 << 4, shown as
    // "0x0010".
    Features.push_back("{\"name\": " + Quoted(F.Name) + ", \"bit\": " + std::to_string(F.Bit) +
                       ", \"mask\": " + HexText(1U << F.Bit, 4) + ", \"supported\": " + Bool(F.Supported) +
                       ", \"enabled\": " + Bool(F.Enabled) + "}");
  }
  std::ostringstream Out;
  Out << "{\n"
      << I << "\"valid\": " << OrNull(H.Valid) << ",\n"
      << I << "\"signature\": " << Checked(M, offsetof(ZEL_HEADER, Signature)) << ",\n"
      << I << "\"total_length\": " << Checked(M, offsetof(ZEL_HEADER, TotalLength)) << ",\n"
      << I << "\"header_length\": " << Checked(M, offsetof(ZEL_HEADER, HeaderLength)) << ",\n"
      << I << "\"version\": " << Checked(M, offsetof(ZEL_HEADER, Version)) << ",\n"
      << I << "\"checksum\": " << Checked(M, offsetof(ZEL_HEADER, Checksum)) << ",\n"
      << I
      << "\"task\": {\"number\": " << (H.TaskNumber ? std::to_string(*H.TaskNumber) : std::string("null"))
      << ", \"hex\": " << (H.TaskNumber ? HexText(*H.TaskNumber, 2) : std::string("null"))
      << ", \"performed\": " << OrNull(H.Performed) << "},\n"
      << I
      << "\"status\": {\"code\": " << (StatusField ? std::to_string(StatusField->Value) : std::string("null"))
      << ", \"hex\": " << (StatusField ? HexText(StatusField->Value, 2) : std::string("null"))
      << ", \"text\": " << (StatusField ? OrNull(StatusField->Meaning) : std::string("null")) << "},\n"
      << I << "\"features\": " << List(Features, I) << ",\n"
      << I << "\"fields\": " << Fields(H.Fields, I) << "\n"
      << "  }";
  return Out.str();
}

// One element of the records list. List puts it at four blanks, so its members are at six and its
// closing brace at four. The middle members depend on the kind of record; those before and after
// are the same for both kinds.
std::string RecordObject(const Record &R) {
  const std::string I = "      ";
  // Gives the value of the field that starts at this byte of the record, or null when it was not
  // reported.
  auto Value = [&R](unsigned First) {
    const Field *F = R.At(First);
    return F ? std::to_string(F->Value) : std::string("null");
  };
  std::ostringstream Out;
  Out << "{\n"
      << I << "\"identifier\": " << Value(offsetof(ZEL_ADDITIONAL_INFO, Identifier)) << ",\n"
      << I << "\"name\": " << Quoted(R.Name) << ",\n"
      << I << "\"offset\": " << R.Offset << ",\n"
      << I << "\"length\": " << Value(offsetof(ZEL_ADDITIONAL_INFO, Length)) << ",\n"
      << I << "\"attribute\": " << Value(offsetof(ZEL_ADDITIONAL_INFO, Attribute)) << ",\n"
      << I << "\"valid\": " << OrNull(R.Valid) << ",\n";
  // A feature discovery record answers with task numbers and KRM facts, other records with an
  // initiation and a completion status. A reader must look at which members are there, since the
  // other set is left out and not written as null.
  if (R.IsFeatureDiscovery()) {
    std::string Tasks = "null";
    std::string TasksHex = "null";
    // The collector creates this list with its first task, so null means that no supported task
    // was reported.
    if (R.TaskSupported) {
      Tasks = "[";
      TasksHex = "[";
      for (size_t K = 0; K < R.TaskSupported->size(); K++) {
        // Both arrays are filled in step, so equal positions name the same task: 1 and 25 give [1,
        // 25] and ["0x01", "0x19"].
        Tasks += (K ? ", " : "") + std::to_string((*R.TaskSupported)[K]);
        TasksHex += (K ? ", " : "") + HexText((*R.TaskSupported)[K], 2);
      }
      Tasks += "]";
      TasksHex += "]";
    }
    Out << I << "\"task_supported\": " << Tasks << ",\n"
        << I << "\"task_supported_hex\": " << TasksHex << ",\n"
        << I << "\"krm\": {\"valid\": " << OrNull(R.KrmInfoValid)
        << ", \"supported\": " << OrNull(R.KrmSupported) << ", \"provisioned\": " << OrNull(R.KrmProvisioned)
        << ", \"locked\": " << OrNull(R.KrmLocked) << "},\n";
  } else {
    Out << I << "\"initiation\": " << StatusObject(R.Initiation) << ",\n"
        << I << "\"completion\": " << StatusObject(R.Completion) << ",\n";
  }
  Out << I << "\"fields\": " << Fields(R.Fields, I) << "\n"
      << "    }";
  return Out.str();
}

// The records the chain walk read, in order, as its "Additional Info#" lines
// show them.
std::string ChainList(const Model &M) {
  std::vector<std::string> Items;
  for (size_t I = 0; I < M.Chain.size(); I++) {
    // The number is the position in the walk, from 0. The pair holds the identifier first and the
    // length second, as the collector split them from one value: 0x1203 gives identifier 3 and
    // length 18.
    Items.push_back("{\"number\": " + std::to_string(I) +
                    ", \"identifier\": " + std::to_string(M.Chain[I].first) +
                    ", \"length\": " + std::to_string(M.Chain[I].second) + "}");
  }
  return List(Items, "  ");
}

// Words are joined by one blank without shell quoting. The caller passes the result through
// Quoted, so nothing is escaped here.
std::string CommandLine(const Model &M) {
  std::string Line;
  for (const auto &Word : M.Argv) {
    Line += (Line.empty() ? "" : " ") + Utf8(Word);
  }
  return Line;
}

// Two lower-case digits for each byte, in block order and without separators: 0x0A, 0xFF gives
// 0aff.
std::string Hex(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  char Digits[3];
  for (uint8_t B : Bytes) {
    std::snprintf(Digits, sizeof(Digits), "%02x", B);
    Out += Digits;
  }
  return Out;
}

std::string Guid(const EFI_GUID &G) {
  char Text[40];
  // The first three parts are printed as numbers and the last eight bytes in stored order. The
  // text is 36 characters, which leaves room for the terminator.
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                G.Data4[7]);
  return Text;
}

// The state zelconfig --check answers for this block.
std::string CheckObject(const Model &M) {
  // The order must be that of CheckState, because its value is used both as the index here and as
  // the status number. A new state needs a name here and in the check's own table.
  static const char *const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  int State = static_cast<int>(CheckStateOf(M));
  return "{\"state\": " + Quoted(kNames[State]) + ", \"status\": " + std::to_string(State) + "}";
}

std::string HistoryObject(const Model &M) {
  // Null means that no history entry was attached to this run; a known request that is no longer
  // pending still gives an object.
  if (!M.History) {
    return "null";
  }
  const RequestHistory &H = *M.History;
  return "{\"written\": " + Quoted(H.Written) + ", \"uid\": " + std::to_string(H.Uid) +
         ", \"sudo_user\": " + OrNull(H.SudoUser) + ", \"boot\": " + Quoted(H.Boot) +
         ", \"pending\": " + Bool(H.Pending) + ", \"boots_since\": " + std::to_string(H.BootsSince) +
         ", \"note\": " + Quoted(H.Note) + "}";
}

} // namespace

std::string RenderJson(const Model &M) {
  std::ostringstream Out;
  Out << "{\n"
      << "  \"schema_version\": " << kSchemaVersion << ",\n"
      << "  \"command\": " << Quoted(CommandLine(M)) << ",\n";
  // The two kinds of run give different members. A rejected command line with -t among its words
  // also counts as a task run, so it can arrive here without a request.
  if (M.TaskRun) {
    // A run that never reported the write counts as not written. The reboot member follows this
    // same value.
    bool Written = M.Written.value_or(false);
    Out << "  \"request\": ";
    if (M.Request) {
      Out << "{\"task\": " << M.TaskNumber << ", \"task_hex\": " << HexText(M.TaskNumber, 2)
          << ", \"size\": " << M.Request->size() << ", \"hex\": " << Quoted(Hex(*M.Request)) << "}";
    } else {
      Out << "null";
    }
    Out << ",\n"
        << "  \"written\": " << Bool(Written) << ",\n"
        << "  \"reboot_required\": " << Bool(Written) << ",\n";
  } else {
    std::vector<std::string> Records;
    for (const Record &R : M.Records) {
      Records.push_back(RecordObject(R));
    }
    // The size falls back to 0 when none was reported, whereas attributes and status become null,
    // so a size of 0 alone does not tell whether the variable was read.
    Out << "  \"variable\": {\"name\": " << Quoted(Utf8(mZelVariableName))
        << ", \"guid\": " << Quoted(Guid(gOobVbhTpmDataGuid))
        << ", \"present\": " << Bool(M.VariablePresent()) << ", \"size\": " << M.VariableSize.value_or(0)
        << ", \"attributes\": " << OrNull(M.VariableAttributes) << ", \"status\": "
        << (M.VariableStatus ? "{\"code\": " + std::to_string(*M.VariableStatus) +
                                   ", \"text\": " + Quoted(StatusText(*M.VariableStatus)) + "}"
                             : std::string("null"))
        << "},\n"
        << "  \"secure_boot\": " << OrNull(M.SecureBoot) << ",\n"
        << "  \"pending\": " << OrNull(Pending(M)) << ",\n"
        << "  \"task_failed\": " << OrNull(TaskFailed(M)) << ",\n"
        << "  \"krm_provisioned\": " << OrNull(KrmProvisioned(M)) << ",\n"
        << "  \"check\": " << CheckObject(M) << ",\n"
        << "  \"history\": " << HistoryObject(M) << ",\n"
        << "  \"header\": " << HeaderObject(M) << ",\n"
        << "  \"chain\": " << ChainList(M) << ",\n"
        << "  \"records\": " << List(Records, "  ") << ",\n";
  }
  // The result comes from OutcomeOf, which the Prometheus success gauge also uses, and not from
  // whether the error list is empty. Both branches above end with a comma, so the shared members
  // can follow either.
  bool Success = zelconfig::OutcomeOf(M) == zelconfig::Outcome::Success;
  Out << "  \"log\": {\"path\": " << OrNull(M.Log.Path) << ", \"written\": " << Bool(M.Log.Written)
      << ", \"error\": " << OrNull(M.Log.Error) << "},\n"
      << "  \"warnings\": " << Texts(M.Warnings, "  ") << ",\n"
      << "  \"errors\": " << Texts(M.Errors, "  ") << ",\n"
      << "  \"result\": " << (Success ? "\"success\"" : "\"error\"") << "\n"
      << "}\n";
  return Out.str();
}

} // namespace zelrender
