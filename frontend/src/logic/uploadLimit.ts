// The upload speed limit as the page edits and shows it: the backend's
// "upload_limit" setting (App.GetUploadLimit / App.SetUploadLimit), checks
// worded for the user, and the short texts that describe it.

export interface UploadLimit {
  enabled: boolean;
  mbps: number;
  scheduled: boolean;
  days: number[]; // 0 = Sunday ... 6 = Saturday
  from: string; // "HH:MM", local time
  to: string;
  inForce?: boolean; // answered by GetUploadLimit only
}

export const DEFAULT_UPLOAD_LIMIT: UploadLimit = {
  enabled: false,
  mbps: 10,
  scheduled: false,
  days: [1, 2, 3, 4, 5],
  from: "08:00",
  to: "18:00",
};

export const MIN_MBPS = 0.1;
export const MAX_MBPS = 100000;

// Monday first, as the week reads in an office.
export const WEEKDAYS: Array<{ day: number; short: string }> = [
  { day: 1, short: "Mon" },
  { day: 2, short: "Tue" },
  { day: 3, short: "Wed" },
  { day: 4, short: "Thu" },
  { day: 5, short: "Fri" },
  { day: 6, short: "Sat" },
  { day: 0, short: "Sun" },
];

const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;

// Fills what an older or partial answer leaves out.
export function normalizeUploadLimit(raw: unknown): UploadLimit {
  const r = (raw && typeof raw === "object" ? raw : {}) as Partial<UploadLimit>;
  return {
    enabled: r.enabled === true,
    mbps: typeof r.mbps === "number" && Number.isFinite(r.mbps) ? r.mbps : DEFAULT_UPLOAD_LIMIT.mbps,
    scheduled: r.scheduled === true,
    days: Array.isArray(r.days) ? r.days.filter((d) => Number.isInteger(d) && d >= 0 && d <= 6) : [...DEFAULT_UPLOAD_LIMIT.days],
    from: typeof r.from === "string" ? r.from : DEFAULT_UPLOAD_LIMIT.from,
    to: typeof r.to === "string" ? r.to : DEFAULT_UPLOAD_LIMIT.to,
    inForce: r.inForce === true,
  };
}

// The first problem with a limit the user is editing, as a sentence; null when
// it can be saved. A disabled limit is always fine.
export function uploadLimitProblem(l: UploadLimit): string | null {
  if (!l.enabled) return null;
  if (!Number.isFinite(l.mbps) || l.mbps < MIN_MBPS || l.mbps > MAX_MBPS) {
    return `Enter a speed between ${MIN_MBPS} and ${MAX_MBPS} Mbit/s.`;
  }
  if (!l.scheduled) return null;
  if (l.days.length === 0) return "Choose at least one day.";
  if (!TIME.test(l.from) || !TIME.test(l.to)) return "Enter the hours as HH:MM.";
  if (l.from === l.to) return "The hours must start and end at different times.";
  return null;
}

// What the settings send: the stored members only.
export function toSetting(l: UploadLimit): Omit<UploadLimit, "inForce"> {
  const { enabled, mbps, scheduled, days, from, to } = l;
  return { enabled, mbps, scheduled, days: [...days].sort((a, b) => a - b), from, to };
}

function daysText(days: number[]): string {
  const set = new Set(days);
  const weekdays = [1, 2, 3, 4, 5].every((d) => set.has(d));
  if (set.size === 7) return "every day";
  if (weekdays && set.size === 5) return "weekdays";
  if (set.size === 2 && set.has(0) && set.has(6)) return "weekends";
  return WEEKDAYS.filter((w) => set.has(w.day))
    .map((w) => w.short)
    .join(", ");
}

const mbpsText = (mbps: number) => `${Number(mbps.toFixed(1))} Mbit/s`;

// "Uploads limited to 40 Mbit/s (weekdays 08:00–18:00)"; the schedule only
// when the limit has one. Hours that end before they start run past midnight.
export function uploadLimitText(l: UploadLimit): string {
  const base = `Uploads limited to ${mbpsText(l.mbps)}`;
  if (!l.scheduled) return base;
  const overnight = l.to <= l.from ? ", overnight" : "";
  return `${base} (${daysText(l.days)} ${l.from}–${l.to}${overnight})`;
}
