// Telling a signed-out user from a service out of reach, and the pauses
// between checks while the service does not answer.

// The backend's sign-in check fails with this text first when it could not
// reach the service (or the answer proved nothing); the session is then kept.
export const SERVICE_UNREACHABLE = "SERVICE_UNREACHABLE";
// The page could not reach its own backend (bridge.ts).
const BRIDGE_UNREACHABLE = "bridge unreachable";

export type SignInOutcome = "signedIn" | "signedOut" | "unreachable";

// What a sign-in check's answer (true/false) or failure (its text) means.
export function signInOutcome(result: { ok: true; value: unknown } | { ok: false; error: unknown }): SignInOutcome {
  if (result.ok) return result.value === true ? "signedIn" : "signedOut";
  const text = typeof result.error === "string" ? result.error : "";
  if (text.startsWith(SERVICE_UNREACHABLE) || text.startsWith(BRIDGE_UNREACHABLE)) return "unreachable";
  return "signedOut";
}

export const RETRY_BASE_MS = 2000;
export const RETRY_MAX_MS = 60000;

// The pause before check n (0-based) of a row of failed checks: the base,
// doubling, at most the maximum.
export function retryDelay(attempt: number, baseMs = RETRY_BASE_MS, maxMs = RETRY_MAX_MS): number {
  return Math.min(maxMs, baseMs * 2 ** Math.max(0, attempt));
}

// Browser tests shorten the product's timings with an init script that sets
// window.orlankTestTimings ({agentPollMs, serviceRetryMs}) before the page
// loads; nothing in the product sets it.
export function testTiming(name: "agentPollMs" | "serviceRetryMs", fallback: number): number {
  const t = (globalThis as { orlankTestTimings?: Record<string, unknown> }).orlankTestTimings;
  const v = t?.[name];
  return typeof v === "number" && v > 0 ? v : fallback;
}

export const SERVICE_UNREACHABLE_TEXT = "Orlank cannot be reached right now. We'll keep trying and carry on when it answers.";
