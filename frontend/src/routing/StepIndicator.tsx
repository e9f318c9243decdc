// The wizard's three steps, for display only.
import { useLocation, useParams } from "react-router";

import { ROUTE_COMPLETE, manifestRoute, migrationRoute, setupRoute } from "../machine/navigation";
import { Icon } from "../ui/kit";

const LABELS = ["Set path", "Scan files", "Extract & upload"];

export type StepState = "complete" | "active" | "inactive";

export function stepStates(pathname: string, source: string): StepState[] {
  if (pathname === ROUTE_COMPLETE) return LABELS.map(() => "complete");
  const paths = [setupRoute(source), manifestRoute(source), migrationRoute(source)];
  const active = paths.indexOf(pathname);
  return paths.map((_, i) => (active < 0 ? "inactive" : i < active ? "complete" : i === active ? "active" : "inactive"));
}

export function StepIndicator() {
  const { pathname } = useLocation();
  const { source } = useParams();
  const states = stepStates(pathname, source ?? "local");
  return (
    <ol className="steps" aria-label="Progress">
      {LABELS.map((label, i) => (
        <li key={label} className={`step step-${states[i]}`} aria-current={states[i] === "active" ? "step" : undefined}>
          <span className="step-dot">{states[i] === "complete" ? <Icon name="check" size={14} /> : i + 1}</span>
          <span className="step-label">{label}</span>
        </li>
      ))}
    </ol>
  );
}
