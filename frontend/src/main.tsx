import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/nunito/latin-700.css";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { emit } from "./bridge";
import "./eventLog";
import { AppRoot } from "./AppRoot";

// Values that earlier runs left behind must not steer this one.
for (const key of ["cfa:lastAction", "cfa:source"]) {
  try {
    localStorage.removeItem(key);
  } catch {
    // storage unavailable: nothing to clean
  }
}
// The state machine treats this as an instruction that matches no action.
void emit("agent:instruction", "—").catch((e) => console.error("bridge: start-up emit failed", e));

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
