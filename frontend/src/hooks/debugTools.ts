// The "enable_debug_tools" preference, read once per window and shared by
// every reader; a change shows at once and is undone when saving fails.
import { useSyncExternalStore } from "react";

import { App, emit } from "../api";
import { TOAST_ERROR } from "../events";

export const DEBUG_TOOLS_KEY = "enable_debug_tools";
export const SAVE_FAILED_TEXT = "Failed to save preference. Please try again.";

type State = { value: boolean; loaded: boolean; saving: boolean };
let state: State = { value: false, loaded: false, saving: false };
let reading = false;
const subscribers = new Set<() => void>();

function set(next: Partial<State>) {
  state = { ...state, ...next };
  subscribers.forEach((fn) => fn());
}

function load() {
  if (reading || state.loaded) return;
  reading = true;
  App.GetPreference(DEBUG_TOOLS_KEY).then(
    (v) => set({ value: v === true, loaded: true }),
    () => set({ value: false, loaded: true }),
  );
}

export async function setDebugTools(value: boolean): Promise<void> {
  const old = state.value;
  set({ value, saving: true });
  try {
    await App.SetPreference(DEBUG_TOOLS_KEY, value);
    set({ saving: false });
  } catch {
    set({ value: old, saving: false });
    void emit(TOAST_ERROR, SAVE_FAILED_TEXT).catch(() => {});
  }
}

export function useDebugTools(): State {
  return useSyncExternalStore(
    (fn) => {
      subscribers.add(fn);
      load();
      return () => subscribers.delete(fn);
    },
    () => state,
  );
}

// Tests start each window afresh.
export function resetDebugToolsForTests() {
  state = { value: false, loaded: false, saving: false };
  reading = false;
}
