// The status of a ZelConfig -s run in the Prometheus text exposition format,
// for node_exporter's textfile collector: one gauge family per fact, each
// with its HELP and TYPE lines. A fact that this block does not carry (no
// header, no decoded record) leaves its family out. Built from the reports
// alone; names and labels are listed in the README.
#include <functional>
#include <sstream>

#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigExit.h"

namespace zelrender {

namespace {

// One output line of a family. Labels are written in the order they are stored; without labels the
// line has no braces.
struct Sample {
  std::vector<std::pair<std::string, std::string>> Labels;
  uint64_t Value = 0;
};

using Samples = std::vector<Sample>;

// Help is written as it stands, without escaping, so a text here must hold no line break or
// backslash. Collect tells by an empty result that the run does not know the fact.
struct Family {
  const char *Name;
  const char *Help;
  std::function<Samples(const Model &)> Collect;
};

Samples One(uint64_t Value) {
  return {Sample{{}, Value}};
}

// Unknown and false stay apart: an empty optional gives no sample and so drops the family, while a
// known false gives a sample of 0.
template <typename T> Samples IfKnown(const std::optional<T> &Value) {
  return Value ? One(static_cast<uint64_t>(*Value)) : Samples();
}

const Field *HeaderFieldOf(const Model &M, unsigned Offset) {
  return M.HeaderField(Offset);
}

// The identifier label is kept, with an empty value, when the record lacks that field, so all
// record samples have the same label names.
std::vector<std::pair<std::string, std::string>> RecordLabels(const Record &R) {
  const Field *Id = R.At(offsetof(ZEL_ADDITIONAL_INFO, Identifier));
  return {{"identifier", Id ? std::to_string(Id->Value) : std::string()}, {"record", R.Name}};
}

// Which selects the initiation or the completion status, so both families share this loop. A
// record without that status, or whose status has no code, adds no sample, since there is no
// number to give.
Samples StatusSamples(const Model &M, std::optional<Status> Record::*Which) {
  Samples Out;
  for (const Record &R : M.Records) {
    const std::optional<Status> &S = R.*Which;
    if (S && S->Code) {
      // Inside this block One is the sample and hides the function of that name.
      Sample One{RecordLabels(R), static_cast<uint64_t>(*S->Code)};
      One.Labels.push_back({"code", TaskHex(*S->Code)});
      One.Labels.push_back({"text", S->Text});
      Out.push_back(One);
    }
  }
  return Out;
}

// Which selects the Supported or the Enabled flag. A feature whose flag is off still gets a sample
// of 0; only a missing header or an empty feature list drops the family.
Samples FeatureSamples(const Model &M, bool Feature::*Which) {
  Samples Out;
  if (M.Head) {
    for (const Feature &F : M.Head->Features) {
      Out.push_back(Sample{{{"feature", F.Name}}, (F.*Which) ? 1U : 0U});
    }
  }
  return Out;
}

// The order here is the order of the output and of MetricNames. Both read this table, so a new
// metric needs only an entry here.
const Family kFamilies[] = {
    {"zelconfig_variable_present", "1 when the OobVbhTpmData variable could be read, else 0.",
     [](const Model &M) { return One(M.VariablePresent() ? 1 : 0); }},
    {"zelconfig_variable_size_bytes", "Bytes read from the OobVbhTpmData variable.",
     [](const Model &M) { return One(M.VariableSize.value_or(0)); }},
    {"zelconfig_variable_read_status", "EFI status of the variable read, low 32 bits (0 is EFI_SUCCESS).",
     [](const Model &M) { return IfKnown(M.VariableStatus); }},
    {"zelconfig_header_valid", "1 when the ZEL Header passed every check.",
     [](const Model &M) { return M.Head ? IfKnown(M.Head->Valid) : Samples(); }},
    {"zelconfig_task", "Task number of the stored ZEL Data block; task is the number as -t takes it (0x19).",
     [](const Model &M) {
       if (!M.Head || !M.Head->TaskNumber) {
         return Samples();
       }
       // The number appears twice, as label and as value: task 25 gives
       // zelconfig_task{task="0x19"} 25.
       return Samples{Sample{{{"task", TaskHex(*M.Head->TaskNumber)}}, *M.Head->TaskNumber}};
     }},
    {"zelconfig_task_pending", "1 while the platform firmware has not yet performed the stored task.",
     [](const Model &M) { return IfKnown(Pending(M)); }},
    {"zelconfig_task_failed",
     "1 when the stored task was performed and failed (its Status or its record's completion is not a "
     "success), 0 when it succeeded.",
     [](const Model &M) { return IfKnown(TaskFailed(M)); }},
    {"zelconfig_status_code",
     "Status code of the ZEL Header; code is it as the console shows it, text its decoded text for a "
     "performed "
     "task.",
     [](const Model &M) {
       // A pending request's Status is not an answer yet: it is left out.
       const Field *F = HeaderFieldOf(M, offsetof(ZEL_HEADER, Status));
       // Pending is empty when the header did not pass its checks, and value_or(false) then lets
       // the status through; only a request known to be pending is held back.
       if (F == nullptr || Pending(M).value_or(false)) {
         return Samples();
       }
       // A status without a decoded meaning keeps its text label with an empty value, so the label
       // names do not change between runs.
       return Samples{Sample{{{"code", TaskHex(F->Value)}, {"text", F->Meaning.value_or("")}},
                             static_cast<uint64_t>(F->Value)}};
     }},
    {"zelconfig_feature_supported", "1 when the platform reports the feature as supported.",
     [](const Model &M) { return FeatureSamples(M, &Feature::Supported); }},
    {"zelconfig_feature_enabled", "1 when the platform reports the feature as enabled.",
     [](const Model &M) { return FeatureSamples(M, &Feature::Enabled); }},
    {"zelconfig_krm_provisioned",
     "1 when the block proves KRM provisioned (a Feature Support Discovery answer, or a KRM Handler "
     "provisioning performed with success), 0 when it proves it not provisioned.",
     [](const Model &M) { return IfKnown(KrmProvisioned(M)); }},
    {"zelconfig_record_valid", "1 when the record of the stored task is valid.",
     [](const Model &M) {
       Samples Out;
       for (const Record &R : M.Records) {
         // A record that never got a validity fact is skipped, because a 0 would claim that it was
         // found not valid.
         if (R.Valid) {
           Out.push_back(Sample{RecordLabels(R), *R.Valid ? 1U : 0U});
         }
       }
       return Out;
     }},
    {"zelconfig_record_initiation_status", "Initiation status code of the handler record.",
     [](const Model &M) { return StatusSamples(M, &Record::Initiation); }},
    {"zelconfig_record_completion_status", "Completion status code of the handler record.",
     [](const Model &M) { return StatusSamples(M, &Record::Completion); }},
    {"zelconfig_warnings", "Number of warnings the status run printed.",
     [](const Model &M) { return One(static_cast<uint64_t>(M.Warnings.size())); }},
    {"zelconfig_errors", "Number of errors the status run printed.",
     [](const Model &M) { return One(static_cast<uint64_t>(M.Errors.size())); }},
    {"zelconfig_result_success", "1 when the variable read and the analysis succeeded.",
     [](const Model &M) { return One(zelconfig::OutcomeOf(M) == zelconfig::Outcome::Success ? 1 : 0); }},
    {"zelconfig_log_written", "1 when the run's log file was written whole.",
     [](const Model &M) { return One(M.Log.Written ? 1 : 0); }},
    {"zelconfig_secure_boot", "1 when UEFI Secure Boot is enabled (the SecureBoot variable reads 1).",
     [](const Model &M) { return M.SecureBoot ? One(*M.SecureBoot ? 1 : 0) : Samples(); }},
    {"zelconfig_request_boots_since",
     "For a pending request the request history knows: the boots it knows of since the request was "
     "written (0 while none; 1 or more: the firmware has not acted on it across a reboot).",
     [](const Model &M) {
       // The sample needs both a history entry and its pending flag. A count of 0 is still
       // written, so it differs from a run with no pending request known to the history.
       return M.History && M.History->Pending ? One(M.History->BootsSince) : Samples();
     }},
    {"zelconfig_check_status",
     "The state zelconfig -s --check answers: 0 OK, 1 WARNING (a request pending), 2 CRITICAL (the task "
     "failed or the block is not valid), 3 UNKNOWN (the variable cannot be read).",
     [](const Model &M) { return One(static_cast<uint64_t>(CheckStateOf(M))); }},
};

// Escapes the three characters the text format reserves inside a quoted label value: a"b becomes
// a\"b, and a line break becomes a backslash and n. Other bytes pass unchanged, unlike in the JSON
// strings.
std::string LabelValue(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (C == '\\' || C == '"') {
      Out += '\\';
      Out += C;
    } else if (C == '\n') {
      Out += "\\n";
    } else {
      Out += C;
    }
  }
  return Out;
}

} // namespace

// Gives the names of the whole table, including families that a particular run would leave out.
std::vector<std::string> MetricNames() {
  std::vector<std::string> Names;
  for (const Family &F : kFamilies) {
    Names.push_back(F.Name);
  }
  return Names;
}

std::string RenderPrometheus(const Model &M) {
  std::ostringstream Out;
  for (const Family &F : kFamilies) {
    // The samples are collected before anything is written, because an empty family must leave out
    // its HELP and TYPE lines too.
    Samples List = F.Collect(M);
    if (List.empty()) {
      continue;
    }
    Out << "# HELP " << F.Name << " " << F.Help << "\n# TYPE " << F.Name << " gauge\n";
    for (const Sample &S : List) {
      Out << F.Name;
      if (!S.Labels.empty()) {
        Out << "{";
        for (size_t I = 0; I < S.Labels.size(); I++) {
          // Only the values are escaped; label names are written as they stand and must already be
          // valid names. The comma goes before each label but the first.
          Out << (I ? "," : "") << S.Labels[I].first << "=\"" << LabelValue(S.Labels[I].second) << "\"";
        }
        Out << "}";
      }
      Out << " " << S.Value << "\n";
    }
  }
  return Out.str();
}

} // namespace zelrender
