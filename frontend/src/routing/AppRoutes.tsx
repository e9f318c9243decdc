import { Route, Routes } from "react-router";

import { HomeLayout, WizardLayout } from "../layouts/Layouts";
import {
  AgentRegistrationScreen,
  FolderScanScreen,
  LoginScreen,
  MigrationScreen,
  SourceSetupScreen,
  UploadCompleteScreen,
} from "../screens/Screens";

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<HomeLayout />}>
        <Route index element={<LoginScreen />} />
        <Route path="agent-register" element={<AgentRegistrationScreen />} />
      </Route>
      <Route element={<WizardLayout />}>
        <Route path=":source/setup" element={<SourceSetupScreen />} />
        <Route path=":source/manifest" element={<FolderScanScreen />} />
        <Route path=":source/migration" element={<MigrationScreen />} />
        <Route path="upload-complete" element={<UploadCompleteScreen />} />
      </Route>
    </Routes>
  );
}
