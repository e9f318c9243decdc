// Typed wrappers of the bound operations; screens call these, never `call`.
import { call } from "./bridge";

export const App = {
  GetAppVersion: () => call<string>("App", "GetAppVersion"),
  GetSourcePath: () => call<string>("App", "GetSourcePath"),
  GetStoredSourcePath: () => call<string>("App", "GetStoredSourcePath"),
};
