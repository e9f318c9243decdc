import { describe, expect, it } from "vitest";

import { navigationTarget, type NavigationInput } from "./navigation";

const base: NavigationInput = {
  state: "setup",
  source: "filefolders",
  currentAction: "wait",
  registrationComplete: true,
  registrationBlocked: false,
  pathname: "/somewhere",
  authStatus: "loggedIn",
};

describe("navigationTarget", () => {
  it.each<[string, Partial<NavigationInput>, string | null]>([
    ["booting stays", { state: "booting" }, null],
    ["startingExtract stays", { state: "startingExtract" }, null],
    ["setup", { state: "setup", source: "docit" }, "/docit/setup"],
    ["waiting for a manifest", { state: "waiting", currentAction: "manifest" }, "/filefolders/manifest"],
    ["waiting otherwise", { state: "waiting", currentAction: "wait" }, "/filefolders/setup"],
    ["extract", { state: "extract", source: "filecabinetcs" }, "/filecabinetcs/migration"],
    ["complete", { state: "complete" }, "/upload-complete"],
    ["already there", { state: "complete", pathname: "/upload-complete" }, null],
    ["signed out", { authStatus: "loggedOut" }, null],
    ["still checking", { authStatus: "checking" }, null],
    ["on the registration screen", { pathname: "/agent-register" }, null],
    ["registration not complete", { registrationComplete: false }, null],
    ["registration blocked", { registrationBlocked: true }, null],
    ["no source kind", { source: undefined }, null],
  ])("%s", (_n, over, want) => expect(navigationTarget({ ...base, ...over })).toBe(want));
});
