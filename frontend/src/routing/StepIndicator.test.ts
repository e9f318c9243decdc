import { describe, expect, it } from "vitest";

import { gateRedirect } from "./AuthGate";
import { stepStates } from "./StepIndicator";

describe("step indicator", () => {
  it.each<[string, string, string[]]>([
    ["/docit/setup", "docit", ["active", "inactive", "inactive"]],
    ["/docit/manifest", "docit", ["complete", "active", "inactive"]],
    ["/docit/migration", "docit", ["complete", "complete", "active"]],
    ["/upload-complete", "local", ["complete", "complete", "complete"]],
    ["/agent-register", "local", ["inactive", "inactive", "inactive"]],
  ])("%s", (path, source, want) => expect(stepStates(path, source)).toEqual(want));
});

describe("route guard", () => {
  it.each<[Parameters<typeof gateRedirect>[0], string, string | null]>([
    ["checking", "/docit/setup", null],
    ["loggedOut", "/", null],
    ["loggedOut", "/agent-register", "/"],
    ["loggedIn", "/", "/agent-register"],
    ["loggedIn", "/docit/setup", null],
  ])("%s at %s", (status, path, want) => expect(gateRedirect(status, path)).toBe(want));
});
