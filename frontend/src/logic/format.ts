// Sizes, counts and plural forms as every screen writes them.

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

// "0 B" for 0; otherwise the power of 1024 the size's logarithm gives (never
// beyond TB), two decimals at most with trailing zeros dropped: 1536 -> "1.5 KB".
export function formatBytes(size: number): string {
  if (!Number.isFinite(size) || size === 0) return "0 B";
  const i = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(Math.abs(size)) / Math.log(1024))));
  const value = Math.round((size / 1024 ** i) * 100) / 100;
  return `${value} ${UNITS[i]}`;
}

// A count with the user's locale grouping.
export function formatCount(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}

// "1 file", "2 files": the singular only for exactly one.
export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

// Seconds as a short remaining-time text: "45 s", "3 min", "1 h 5 min".
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const minutes = Math.round(s / 60);
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} h` : `${h} h ${m} min`;
}
