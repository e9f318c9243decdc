// The page's local-storage keys and their clean-up. Every access tolerates a
// storage that throws (disabled or full): values here are hints, never truth.

export const KEY_SOURCE = "cfa:source";
export const KEY_DEV_MENU_OPEN = "cfa:devMenuOpen";
export const KEY_LAST_ACTION = "cfa:lastAction";
export const KEY_RESUME_ROUTE = "cfa:resumeRoute";
export const KEY_SOURCE_PATH_PREFIX = "cfa:sourcePath:";

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the value is only a hint
  }
}

export function removeKeys(...keys: string[]): void {
  for (const key of keys) {
    try {
      localStorage.removeItem(key);
    } catch {
      // storage unavailable: nothing to clean
    }
  }
}

// At start-up: values an earlier run left behind must not steer this one.
export function cleanAtStartup(): void {
  removeKeys(KEY_LAST_ACTION, KEY_SOURCE);
}

// On logout: everything tied to the signed-in account, including keys that
// earlier versions wrote and nothing reads any more.
export function cleanAtLogout(): void {
  removeKeys(KEY_LAST_ACTION, KEY_SOURCE, KEY_RESUME_ROUTE);
  let stale: string[] = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (key !== null && key.startsWith(KEY_SOURCE_PATH_PREFIX)) stale.push(key);
    }
  } catch {
    stale = [];
  }
  removeKeys(...stale);
}
