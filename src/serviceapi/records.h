// The records the agent exchanges with the cloud service's agent registry and
// the values of their action, status and source fields.
//
// Every record converts to and from core::Json with the service's snake_case
// keys, in field order. Optional fields (std::optional, or strings marked
// "left out when empty") are absent from the JSON when missing or empty.
// Decoding is lenient the way the service's peers are: unknown keys are
// ignored, missing keys and JSON null leave the field at its zero value, and a
// value of the wrong JSON type makes from_json throw nlohmann's type_error
// (the client turns that into a decoding error marked kErrRecordMismatch;
// nothing escapes the package). So does an integer with a fraction, one
// beyond ±2^53 (the window's numbers hold no more exactly), and a negative
// extract "files" count. The complaint names the field by its key path:
// "type must be string, but is number (key extract.id)".
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace orlank::serviceapi {

// What the service wants the agent to do now.
using AgentAction = std::string;
inline constexpr std::string_view ActionManifest = "manifest";
inline constexpr std::string_view ActionExtract = "extract";
inline constexpr std::string_view ActionWait = "wait";
inline constexpr std::string_view ActionComplete = "complete";
inline constexpr std::string_view ActionUnregister = "unregister";
// Sent in the body of a registration request, never received as an instruction.
inline constexpr std::string_view ActionRegister = "register";

// The status of a PATCH status update.
using PatchStatus = std::string;
inline constexpr std::string_view PatchStatusUploaded = "uploaded";
inline constexpr std::string_view PatchStatusCompleted = "completed";
inline constexpr std::string_view PatchStatusError = "error";

// The kind of source the service assigned to the agent.
inline constexpr std::string_view SourceFileFolders = "filefolders";
inline constexpr std::string_view SourceCabinet = "filecabinetcs";
// Known to the user interface only.
inline constexpr std::string_view SourceDocIt = "docit";

// The upload types of presigned URLs.
inline constexpr std::string_view UploadTypeManifest = "manifest";
inline constexpr std::string_view UploadTypePackage = "package";
inline constexpr std::string_view UploadTypeCabinet = "dms";
inline constexpr std::string_view UploadTypeLog = "log";

// The extract (one client folder or drawer) an instruction refers to.
struct AgentExtract {
  std::string id;     // "id"
  int64_t files = 0;  // "files": its number of files
  bool operator==(const AgentExtract&) const = default;
};

// Progress over the tenant's whole migration.
struct AgentStats {
  int64_t agents = 0;       // "agents"
  int64_t foldersDone = 0;  // "folders_done"
  int64_t filesDone = 0;    // "files_done"
  int64_t foldersTodo = 0;  // "folders_todo"
  int64_t filesTodo = 0;    // "files_todo"
  bool operator==(const AgentStats&) const = default;
};

// What the service is busy with while the action is "wait".
struct AgentWaitInfo {
  bool manifestBuilding = false;                       // "manifest_building"
  bool manifestProcessing = false;                     // "manifest_processing"
  std::optional<int64_t> manifestFoldersProcessed;     // "manifest_folders_processed"
  std::optional<int64_t> manifestEntriesProcessed;     // "manifest_entries_processed"
  bool operator==(const AgentWaitInfo&) const = default;
};

// The current instruction.
struct AgentInstructionResponse {
  AgentAction action;                            // "action"
  std::optional<std::string> componentLocation;  // "component_location"
  std::optional<AgentExtract> extract;           // "extract"
  std::optional<AgentStats> stats;               // "stats"
  std::optional<AgentWaitInfo> waitInfo;         // "wait_info"
  int64_t intermediaryDepth = 0;                 // "intermediary_depth"
  bool operator==(const AgentInstructionResponse&) const = default;
};

// The answer to a registration; also the account service's view of its agent.
struct RegisterAgentResponse {
  std::string agentID;                           // "agent_id"
  std::string source;                            // "source": a source kind
  std::string action;                            // "action"
  std::optional<std::string> componentLocation;  // "component_location"
  std::optional<AgentExtract> extract;           // "extract"
  std::optional<AgentStats> stats;               // "stats"
  int64_t intermediaryDepth = 0;                 // "intermediary_depth"
  bool operator==(const RegisterAgentResponse&) const = default;
};

// A status update. Message and UploadKey are left out when empty.
struct PatchAgentRequest {
  PatchStatus status;     // "status"
  std::string message;    // "message"
  std::string uploadKey;  // "upload_key"
  bool operator==(const PatchAgentRequest&) const = default;
};

// A presigned URL for one HTTP PUT.
struct PresignURLResponse {
  std::string url;  // "url"
  bool operator==(const PresignURLResponse&) const = default;
};

void to_json(core::Json& j, const AgentExtract& v);
void from_json(const core::Json& j, AgentExtract& v);
void to_json(core::Json& j, const AgentStats& v);
void from_json(const core::Json& j, AgentStats& v);
void to_json(core::Json& j, const AgentWaitInfo& v);
void from_json(const core::Json& j, AgentWaitInfo& v);
void to_json(core::Json& j, const AgentInstructionResponse& v);
void from_json(const core::Json& j, AgentInstructionResponse& v);
void to_json(core::Json& j, const RegisterAgentResponse& v);
void from_json(const core::Json& j, RegisterAgentResponse& v);
void to_json(core::Json& j, const PatchAgentRequest& v);
void from_json(const core::Json& j, PatchAgentRequest& v);
void to_json(core::Json& j, const PresignURLResponse& v);
void from_json(const core::Json& j, PresignURLResponse& v);

}  // namespace orlank::serviceapi
