// The screens of the walk from sign-in to upload, one module each.
export { AgentRegistrationScreen } from "./AgentRegistrationScreen";
export { FolderScanScreen } from "./FolderScanScreen";
export { AUTH_ERROR_FALLBACK, LoginScreen } from "./LoginScreen";
export { MigrationScreen } from "./MigrationScreen";
export { SourceSetupScreen } from "./SourceSetupScreen";
export { UploadCompleteScreen } from "./UploadCompleteScreen";
