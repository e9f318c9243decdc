/*
 * Maps a source kind to the pipelines that serve it and to the folder the coordinator works on.
 * Each row of the constant table holds a factory, which the run calls with its dependencies, and
 * the choice of root that SourcePathFor resolves.
 */
#include "agent/pipeline_table.h"

#include <array>

#include "agent/cabinet_extract.h"
#include "agent/cabinet_manifest.h"
#include "serviceapi/records.h"

namespace orlank::agent {
namespace {

Pipelines folderPipelines(const PipelineDeps& d) {
  return {std::make_shared<FolderManifestRunner>(d.client, d.uploadURLs, d.manifestProvider, d.manifest, d.events),
          std::make_shared<FolderExtractPipeline>(d.client, d.uploadURLs, d.tenantID, d.extract, d.events,
                                                  d.onActivity)};
}

// Unlike the folder pipelines, these receive neither the manifest provider nor the activity
// callback.
Pipelines cabinetPipelines(const PipelineDeps& d) {
  return {std::make_shared<CabinetManifestRunner>(d.client, d.uploadURLs, d.manifest, d.events),
          std::make_shared<CabinetExtractPipeline>(d.client, d.uploadURLs, d.tenantID, d.extract, d.events)};
}

// clang-format off
constexpr std::array kRows{
    //          source kind                pipelines         the coordinator's source path
    PipelineRow{"",                        folderPipelines,  SourceRoot::StartPath},
    PipelineRow{serviceapi::SourceCabinet, cabinetPipelines, SourceRoot::ComponentLocation},
};
// clang-format on

}  // namespace

std::span<const PipelineRow> PipelineTable() { return kRows; }

// The match is exact, letter case included. Unknown kinds get the first row, so the client-folder
// row must stay at the front.
const PipelineRow& PipelinesFor(std::string_view sourceKind) {
  for (const auto& row : kRows) {
    if (row.sourceKind == sourceKind) return row;
  }
  return kRows.front();
}

std::string SourcePathFor(const PipelineRow& row, const std::string& startPath,
                          const std::string& componentLocation) {
  // With no component location set, even a cabinet run falls back to the start path.
  if (row.root == SourceRoot::ComponentLocation && !componentLocation.empty()) return componentLocation;
  return startPath;
}

}  // namespace orlank::agent
