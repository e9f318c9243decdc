// Transfer rate and time left of the extract being uploaded, from the upload
// byte reports ("agent:progress" with stage "upload") over a sliding window.
// Pure: the caller passes the times, so tests need no clock.

export interface UploadSample {
  at: number; // milliseconds
  bytes: number; // sent of this part so far
  total: number; // this part's size
  part: number; // 1-based part of the extract
  partTotal: number; // parts of the extract (1 when unknown)
  extractId: string;
}

export interface RateOptions {
  // Samples older than this (relative to the newest) leave the window.
  windowMs: number;
  // The estimate shows only once the window spans this long…
  minSpanMs: number;
  // …and holds at least this many samples.
  minSamples: number;
}

export const DEFAULT_RATE_OPTIONS: RateOptions = { windowMs: 10000, minSpanMs: 2000, minSamples: 3 };

export interface RateEstimate {
  bytesPerSecond: number;
  // Seconds until the extract's last part is sent, at the current rate; later
  // parts are taken to be as large as this one (parts are cut at one size).
  secondsLeft: number;
}

export class RateWindow {
  private samples: UploadSample[] = [];
  constructor(private readonly opts: RateOptions = DEFAULT_RATE_OPTIONS) {}

  // A sample of another extract or part, or one that goes backwards (a
  // retried upload), starts the window afresh.
  add(s: UploadSample): void {
    const last = this.samples[this.samples.length - 1];
    if (last && (last.extractId !== s.extractId || last.part !== s.part || s.bytes < last.bytes || s.at < last.at)) {
      this.samples = [];
    }
    this.samples.push(s);
    const oldest = s.at - this.opts.windowMs;
    while (this.samples.length > 2 && this.samples[0].at < oldest) this.samples.shift();
  }

  reset(): void {
    this.samples = [];
  }

  // Null until the window is meaningful: long enough, enough samples and
  // bytes actually moving.
  estimate(): RateEstimate | null {
    const n = this.samples.length;
    if (n < this.opts.minSamples) return null;
    const first = this.samples[0];
    const last = this.samples[n - 1];
    const span = last.at - first.at;
    if (span < this.opts.minSpanMs) return null;
    const bytesPerSecond = ((last.bytes - first.bytes) * 1000) / span;
    if (!(bytesPerSecond > 0)) return null;
    const laterParts = Math.max(0, last.partTotal - last.part);
    const remaining = Math.max(0, last.total - last.bytes) + laterParts * last.total;
    return { bytesPerSecond, secondsLeft: remaining / bytesPerSecond };
  }
}
