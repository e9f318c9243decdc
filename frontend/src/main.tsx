import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/nunito/latin-700.css";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { emit } from "./bridge";
import { AGENT_INSTRUCTION } from "./events";
import { Root } from "./Root";
import { cleanAtStartup } from "./storage";

cleanAtStartup();
// The state machine treats this as an instruction that matches no action.
void emit(AGENT_INSTRUCTION, "—").catch((e) => console.warn("bridge: start-up emit failed", e));

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
