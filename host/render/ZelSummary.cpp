// The one-line answer of a ZelConfig -s run (zelconfig --summary), for an
// operator who asks many hosts at once:
//   OobVbhTpmData: task 0x19 KRM Handler, performed, Status 0x00 Success; KRM provisioned
// Built from the reports alone, as the JSON and Prometheus documents are.
#include <cstdio>

#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigExit.h"

namespace zelrender {

namespace {

std::string NameOf(unsigned Task) {
  const ZEL_TASK *Known = ZelFindTask(Task);
  return Known ? Known->Name : "(not a task ZelConfig knows)";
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
  // What the record's request bits asked for, said as done.
  std::string Done;
  const ZEL_TASK *Task = ZelFindTask(R.DecoderTask);
  for (unsigned Index = 0; Task != nullptr && Attribute != nullptr && Index < Task->RequestCount; Index++) {
    if ((Attribute->Value & Task->Requests[Index].Bit) != 0) {
      Done += (Done.empty() ? "" : ", ") + std::string(Task->Requests[Index].Done);
    }
  }
  return Done.empty() ? R.Completion->Text : Done;
}

} // namespace

std::string OneBlankEach(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (!(C == ' ' && !Out.empty() && Out.back() == ' ')) {
      Out += C;
    }
  }
  return Out;
}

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
  if (zelconfig::OutcomeOf(M) != zelconfig::Outcome::Success && !M.Errors.empty()) {
    Line += "; " + M.Errors.front();
  }
  if (!M.Errors.empty() || !M.Warnings.empty()) {
    Line += "; " + std::to_string(M.Errors.size()) + (M.Errors.size() == 1 ? " error, " : " errors, ") +
            std::to_string(M.Warnings.size()) + (M.Warnings.size() == 1 ? " warning" : " warnings");
  }
  if (zelconfig::LogMissing(M)) {
    Line += "; log file not written";
  }
  if (M.History) {
    Line += "; " + M.History->Note;
  }
  return OneBlankEach(Line) + "\n";
}

} // namespace zelrender
