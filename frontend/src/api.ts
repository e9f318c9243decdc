// Typed wrappers of the bound operations. Screens and holders call these,
// never `call` with a name of their own; each promise rejects with the
// backend's error text.
import { call } from "./bridge";
import type {
  AgentInstructionResponse,
  CurrentUser,
  FolderStats,
  ListedAgent,
  PathInfo,
  RegisterAgentResponse,
  RenameProposal,
  SkippedItem,
  UnsafePath,
} from "./types";

export const Service = {
  CheckLoginStatusNoCtx: () => call<boolean>("Service", "CheckLoginStatusNoCtx"),
  LogoutNoCtx: () => call<null>("Service", "LogoutNoCtx"),
  StartPKCELoginNoCtx: () => call<string>("Service", "StartPKCELoginNoCtx"),
  GetCachedCurrentUserNoCtx: () => call<CurrentUser | null>("Service", "GetCachedCurrentUserNoCtx"),
  GetActiveTenantIDNoCtx: () => call<string>("Service", "GetActiveTenantIDNoCtx"),
  EnsureRegisteredNoCtx: () => call<RegisterAgentResponse>("Service", "EnsureRegisteredNoCtx"),
  RegisterAgentNoCtx: () => call<RegisterAgentResponse>("Service", "RegisterAgentNoCtx"),
  GetCurrentAgentID: () => call<string>("Service", "GetCurrentAgentID"),
  ForceAgentInvalidationNoCtx: (reason: string) => call<null>("Service", "ForceAgentInvalidationNoCtx", reason),
  UnregisterAgentByIDNoCtx: (agentID: string) => call<null>("Service", "UnregisterAgentByIDNoCtx", agentID),
  GetAgentInstructionNoCtx: () => call<AgentInstructionResponse | null>("Service", "GetAgentInstructionNoCtx"),
  EmitCurrentAgentStateNoCtx: () => call<null>("Service", "EmitCurrentAgentStateNoCtx"),
  InvalidateInstructionCacheNoCtx: () => call<null>("Service", "InvalidateInstructionCacheNoCtx"),
  RefreshInstructionPollStatus: () => call<null>("Service", "RefreshInstructionPollStatus"),
  TriggerInstructionFetch: () => call<null>("Service", "TriggerInstructionFetch"),
  TriggerInstructionFetchNoCtx: () => call<null>("Service", "TriggerInstructionFetchNoCtx"),
  StartOrchestratorNoCtx: (sourcePath: string) => call<null>("Service", "StartOrchestratorNoCtx", sourcePath),
  PrepareManifestNoCtx: (sourcePath: string) => call<FolderStats>("Service", "PrepareManifestNoCtx", sourcePath),
  RescanManifestFoldersNoCtx: (sourcePath: string, clientNames: string[]) =>
    call<FolderStats>("Service", "RescanManifestFoldersNoCtx", sourcePath, clientNames),
  GetCachedManifestStats: (sourcePath: string) => call<FolderStats | null>("Service", "GetCachedManifestStats", sourcePath),
  HasCachedManifest: () => call<boolean>("Service", "HasCachedManifest"),
  ClearManifestCache: () => call<null>("Service", "ClearManifestCache"),
  SaveManifestJSON: () => call<string>("Service", "SaveManifestJSON"),
  ListAgentsNoCtx: () => call<ListedAgent[] | null>("Service", "ListAgentsNoCtx"),
  UploadLogsNoCtx: () => call<string>("Service", "UploadLogsNoCtx"),
};

export const App = {
  GetAppVersion: () => call<string>("App", "GetAppVersion"),
  GetSourcePath: () => call<string>("App", "GetSourcePath"),
  GetStoredSourcePath: () => call<string>("App", "GetStoredSourcePath"),
  SetStoredSourcePath: (path: string) => call<null>("App", "SetStoredSourcePath", path),
  ClearStoredSourcePath: () => call<null>("App", "ClearStoredSourcePath"),
  ValidateSourcePathLight: (path: string) => call<null>("App", "ValidateSourcePathLight", path),
  QuickPathInfo: (path: string) => call<PathInfo>("App", "QuickPathInfo", path),
  CheckSourcePath: (path: string) => call<boolean>("App", "CheckSourcePath", path),
  BrowseForFolder: () => call<string>("App", "BrowseForFolder"),
  ProposeUnsafeRenames: (sourcePath: string, issues: UnsafePath[]) =>
    call<RenameProposal[] | null>("App", "ProposeUnsafeRenames", sourcePath, issues),
  ApplyUnsafeRenames: (sourcePath: string, proposals: RenameProposal[]) =>
    call<null>("App", "ApplyUnsafeRenames", sourcePath, proposals),
  GetSkippedEntries: (tenantID: string) => call<SkippedItem[] | null>("App", "GetSkippedEntries", tenantID),
  ClearSkippedEntries: (tenantID: string) => call<null>("App", "ClearSkippedEntries", tenantID),
  GetPreference: (key: string) => call<boolean>("App", "GetPreference", key),
  SetPreference: (key: string, value: boolean) => call<null>("App", "SetPreference", key, value),
  // The upload speed limit (logic/uploadLimit.ts): the stored setting plus "inForce".
  GetUploadLimit: () => call<unknown>("App", "GetUploadLimit"),
  SetUploadLimit: (setting: object) => call<null>("App", "SetUploadLimit", setting),
  StartKeepAwakeForMigration: () => call<null>("App", "StartKeepAwakeForMigration"),
  StopKeepAwakeForMigration: () => call<null>("App", "StopKeepAwakeForMigration"),
  // Asks where to save through the native save dialog and writes the text
  // there; the saved path, or "" when the user cancelled.
  SaveCSVFile: (defaultFilename: string, content: string) =>
    call<string>("App", "SaveCSVFile", defaultFilename, content),
};

// True when the backend does not offer the named operation at all.
export const isUnboundError = (e: unknown) => typeof e === "string" && e.startsWith("unknown method ");

// The window shell's own operations.
export { emit, isConnected, off, on, onConnectionChange, openURL, quit } from "./bridge";
