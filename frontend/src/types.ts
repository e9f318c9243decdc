// Records exchanged with the backend's bound operations, as they arrive in
// JSON. Service records keep the service's snake_case keys; the page's own
// records use camelCase. Fields the page does not rely on stay optional.

export type SourceKind = "filefolders" | "filecabinetcs" | "docit";

export interface ExtractRecord {
  id: string;
  files?: number;
}

export interface StatsRecord {
  agents?: number;
  folders_done?: number;
  files_done?: number;
  folders_todo?: number;
  files_todo?: number;
}

export interface WaitInfoRecord {
  manifest_building?: boolean;
  manifest_processing?: boolean;
  manifest_folders_processed?: number;
  manifest_entries_processed?: number;
}

export interface AgentInstructionResponse {
  action: string;
  component_location?: string;
  extract?: ExtractRecord;
  stats?: StatsRecord;
  wait_info?: WaitInfoRecord;
  intermediary_depth?: number;
  source?: string;
}

export interface RegisterAgentResponse {
  agent_id: string;
  source: string;
  action: string;
  component_location?: string;
  extract?: ExtractRecord;
  stats?: StatsRecord;
  intermediary_depth?: number;
}

export interface CurrentUser {
  users?: { name?: string; email?: string };
  [key: string]: unknown;
}

// One agent of the tenant as the listing returns it (a generic map).
export type ListedAgent = Record<string, unknown>;

export interface UnsafePath {
  path: string;
  reason: string;
}

export interface RenameProposal {
  oldPath: string;
  newPath: string;
  reason?: string;
  [key: string]: unknown;
}

export interface PathInfo {
  folderCount?: number;
  [key: string]: unknown;
}

export interface FolderStats {
  folderCount: number;
  fileCount: number;
  totalSize: number;
  [key: string]: unknown;
}

export interface SkippedItem {
  extractId: string;
  path: string;
  reason?: string;
  tenantId?: string;
}

export interface UpdateInfo {
  version: string;
  level?: string;
  date?: string;
  releaseNotes?: string;
  downloadUrl?: string;
}
