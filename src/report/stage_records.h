// How each stage's results enter the run's report. The stages stay as they are; the engine hands
// their records over here once a stage is done.
#pragma once

#include "engine/settings.h"
#include "report/run_report.h"

#include <string>
#include <vector>

namespace corvala {

struct TrimmedFiles;
struct FileCharacteristics;
struct WorkerFailure;
struct ConvergedResults;
struct SaveResult;
struct AlacFileResult;
struct CdStepTally;

// Every input with its format; the ones not `kept` (they would write over another's output) as
// skipped.
void record_inputs(RunReport& report, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& kept);
void record_trimming(RunReport& report, const TrimmedFiles& trimmed);
// The analysis and the decision: loudness, peaks, DC, and each file's gain and predicted peak.
void record_analysis(RunReport& report, const std::vector<FileCharacteristics>& records,
                     const std::vector<WorkerFailure>& failures, double target_lufs,
                     const EngineSettings& settings);
void record_unified(RunReport& report, const ConvergedResults& converged,
                    const std::vector<SaveResult>& saved);
void record_alac(RunReport& report, const AlacFileResult& result);
void record_cd_copies(RunReport& report, const CdStepTally& tally);

}  // namespace corvala
