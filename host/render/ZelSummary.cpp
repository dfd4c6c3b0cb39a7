// The one-line answer of a ZelConfig -s run (zelconfig --summary), for an
// operator who asks many hosts at once:
//   OobVbhTpmData: task 0x19 KRM Handler, performed, Status 0x00 Success; KRM provisioned
// Built from the reports alone, as the JSON and Prometheus documents are.
#include <cstdio>

#include "render/ZelReportModel.h"

namespace zelrender {

namespace {

// The tasks as ZelConfig's help lists them.
struct NamedTask {
  unsigned Task;
  const char *Name;
};
constexpr NamedTask kTaskNames[] = {
    {0x01, "Feature Support Discovery"},
    {0x02, "Feature Enable Status Discovery"},
    {0x03, "Enable VBH/dTPM"},
    {0x04, "dTPM Owner Clear Only"},
    {0x05, "dTPM Clear and dTPM Activation"},
    {0x06, "dTPM Clear and Enable VBH/dTPM"},
    {0x0B, "Enable VBH/fTPM"},
    {0x0C, "fTPM Owner Clear Only"},
    {0x0D, "fTPM Clear and TPM Activation"},
    {0x0E, "fTPM Clear and Enable VBH/fTPM"},
    {0x0F, "Disable VBH only"},
    {0x10, "Disable DTPM only"},
    {0x11, "Disable FTPM only"},
    {0x17, "GNQ/XRGNQ Handler"},
    {0x19, "KRM Handler"},
    {0x1A, "QRN Handler"},
};

// What a handler record's request bits ask for, said as done.
struct Operation {
  unsigned Task;
  uint32_t Bit;
  const char *Done;
};
constexpr Operation kOperations[] = {
    {0x17, 0x0001, "GNQ enabled"},         {0x17, 0x0002, "GNQ disabled"},
    {0x17, 0x0004, "XRGNQ enabled"},       {0x17, 0x0008, "XRGNQ disabled"},
    {0x17, 0x0010, "keys programmed"},     {0x19, 0x0001, "KRM provisioned"},
    {0x19, 0x0002, "KRM unprovisioned"},   {0x19, 0x0004, "KRM locked"},
    {0x1A, 0x0001, "QRN enabled"},         {0x1A, 0x0002, "QRN disabled"},
    {0x1A, 0x0010, "QRN key ID bits set"},
};

std::string NameOf(unsigned Task) {
  const char *Name = TaskName(Task);
  return Name ? Name : "(not a task ZelConfig knows)";
}

// What the task's record says, after "; " (empty when it says nothing more).
std::string RecordPart(const Record &R) {
  if (R.IsFeatureDiscovery()) {
    if (R.KrmInfoValid.value_or(false) && R.KrmProvisioned) {
      return *R.KrmProvisioned ? "KRM provisioned" : "KRM not provisioned";
    }
    return "";
  }
  if (!R.Completion) {
    return "";
  }
  if (!R.Completion->Code || *R.Completion->Code != 0) {
    return (R.Initiation ? "initiation: " + R.Initiation->Text + ", " : std::string()) +
           "completion: " + R.Completion->Text;
  }
  const Field *Attribute = R.At(offsetof(ZEL_ADDITIONAL_INFO, Attribute));
  std::string Done;
  for (const Operation &O : kOperations) {
    if (O.Task == R.DecoderTask && Attribute != nullptr && (Attribute->Value & O.Bit) != 0) {
      Done += (Done.empty() ? "" : ", ") + std::string(O.Done);
    }
  }
  return Done.empty() ? R.Completion->Text : Done;
}

} // namespace

std::string RenderSummary(const Model &M) {
  std::string Line = Utf8(mZelVariableName) + ": ";
  if (M.Rejected) {
    Line += "not read (the command line was not accepted)";
  } else if (!M.VariablePresent()) {
    Line += "absent";
    if (M.VariableStatus) {
      Line += " (" + StatusText(*M.VariableStatus) + ")";
    }
  } else if (!M.Head || !M.Head->TaskNumber) {
    Line += std::to_string(M.VariableSize.value_or(0)) + " bytes, no ZEL Header";
  } else {
    const Header &H = *M.Head;
    unsigned Task = *H.TaskNumber;
    std::string Name = NameOf(Task);
    for (const Record &R : M.Records) {
      Name = R.Name.empty() ? Name : R.Name;
    }
    Line += "task " + TaskHex(Task) + " " + Name;
    if (H.Valid && !*H.Valid) {
      // Neither pending nor performed can be told of a header that failed its checks.
      Line += ", header not valid";
    } else if (!H.Performed.value_or(false)) {
      Line += ", pending since it was written (the platform firmware performs it at the next boot)";
    } else {
      Line += ", performed";
      const Field *Status = M.HeaderField(offsetof(ZEL_HEADER, Status));
      if (Status != nullptr) {
        Line += ", Status " + TaskHex(Status->Value);
        if (Status->Meaning) {
          Line += " " + *Status->Meaning;
        }
      }
    }
    for (const Record &R : M.Records) {
      std::string Part = RecordPart(R);
      Line += Part.empty() ? "" : "; " + Part;
    }
  }
  if (OutcomeOf(M) != Outcome::Success && !M.Errors.empty()) {
    Line += "; " + M.Errors.front();
  }
  if (!M.Errors.empty() || !M.Warnings.empty()) {
    Line += "; " + std::to_string(M.Errors.size()) + (M.Errors.size() == 1 ? " error, " : " errors, ") +
            std::to_string(M.Warnings.size()) + (M.Warnings.size() == 1 ? " warning" : " warnings");
  }
  if (LogMissing(M)) {
    Line += "; log file not written";
  }
  if (M.History) {
    Line += "; " + M.History->Note;
  }
  return Line + "\n";
}

const char *TaskName(unsigned Task) {
  for (const NamedTask &T : kTaskNames) {
    if (T.Task == Task) {
      return T.Name;
    }
  }
  return nullptr;
}

} // namespace zelrender
