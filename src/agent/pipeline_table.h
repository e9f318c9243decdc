// The pipelines of each source kind, side by side: one row per kind. The
// orchestrator looks its source kind up here and hands the coordinator the
// row's manifest runner and extract pipeline; adding a source kind is adding
// a row.
//
//   source kind        manifest runner        extract pipeline        the coordinator's source path
//   any other kind     FolderManifestRunner   FolderExtractPipeline   the path the run was started with
//   "filecabinetcs"    CabinetManifestRunner      CabinetExtractPipeline      the component location; when that
//                                                                     is empty, the path the run was started with
//
// Kinds match exactly (letter case included): a kind that differs from a row's
// only in case gets the first row, as does the empty kind.
//
// Threads: the table is constant; Make builds new pipelines on each call (on
// the orchestrator's run task).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "agent/extract_upload.h"
#include "agent/instruction_client.h"
#include "agent/manifest.h"
#include "agent/pipeline.h"
#include "uploadurls/presign_provider.h"

namespace orlank::agent {

// What every pipeline of a run is built with. Any pointer may be null.
struct PipelineDeps {
  std::shared_ptr<InstructionClient> client;
  std::shared_ptr<uploadurls::UploadURLProvider> uploadURLs;
  std::shared_ptr<ManifestProvider> manifestProvider;  // used by the folder pipelines
  std::string tenantID;
  ManifestOptions manifest;
  ExtractOptions extract;
  EventSink events;
  std::function<void()> onActivity;  // the folder extract's end of a folder
};

struct Pipelines {
  std::shared_ptr<ManifestRunner> manifest;
  std::shared_ptr<ExtractPipeline> extract;
};

// Where the coordinator of a kind's run works.
enum class SourceRoot {
  StartPath,          // the path the run was started with
  ComponentLocation,  // the component location when one is set
};

struct PipelineRow {
  std::string_view sourceKind;
  Pipelines (*make)(const PipelineDeps& deps);
  SourceRoot root;
};

// Every row; the first is the one for any kind no other row names.
std::span<const PipelineRow> PipelineTable();
// The row of sourceKind (exact match), else the first.
const PipelineRow& PipelinesFor(std::string_view sourceKind);
// The coordinator's source path for row: the component location when the row
// says so and it is not empty, else startPath.
std::string SourcePathFor(const PipelineRow& row, const std::string& startPath, const std::string& componentLocation);

}  // namespace orlank::agent
