// Agent-list polling: one poll at a time, at once and then every interval
// while active, and again whenever the caller says so (network back, a new
// instruction, "agents:refresh"). A poll lists the agents (one retry), and when
// this agent's own id is known but missing from the list it forces an agent
// invalidation, once until the id is seen again.
import { normalizeAgents, type PolledAgent } from "./agents";

export const AGENT_POLL_INTERVAL_MS = 5000;
export const INVALIDATION_REASON = "agents_poll";

export interface AgentPollDeps {
  listAgents: () => Promise<unknown>;
  currentAgentId: () => Promise<string>;
  forceInvalidation: (reason: string) => Promise<unknown>;
  onAgents: (agents: PolledAgent[], ownId: string | null) => void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  intervalMs?: number;
}

// Shared by every poller of the window, so the drawer and the overlay never
// force the same invalidation twice.
export interface InvalidationLatch {
  forced: boolean;
}
export const windowLatch: InvalidationLatch = { forced: false };

export class AgentPoller {
  private active = false;
  private polling = false;
  private timer: unknown = null;

  constructor(
    private readonly deps: AgentPollDeps,
    private readonly latch: InvalidationLatch = windowLatch,
  ) {}

  // Active only while its user enables it and the network is online.
  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    if (active) {
      void this.poll();
    } else {
      this.cancelTimer();
    }
  }

  isActive(): boolean {
    return this.active;
  }

  // An extra poll now (ignored while inactive or while one runs).
  trigger(): void {
    if (this.active) void this.poll();
  }

  stop(): void {
    this.setActive(false);
  }

  async poll(): Promise<void> {
    if (!this.active || this.polling) return;
    this.polling = true;
    this.cancelTimer();
    try {
      const agents = normalizeAgents(await this.list());
      let ownId: string | null = null;
      try {
        ownId = (await this.deps.currentAgentId()) || null;
      } catch {
        ownId = null;
      }
      if (ownId) {
        if (agents.some((a) => a.agent_id === ownId)) {
          this.latch.forced = false;
        } else if (!this.latch.forced) {
          this.latch.forced = true;
          await this.deps.forceInvalidation(INVALIDATION_REASON).catch(() => {});
        }
      }
      if (this.active) this.deps.onAgents(agents, ownId);
    } finally {
      this.polling = false;
      if (this.active) {
        this.timer = this.deps.setTimeout(() => {
          this.timer = null;
          void this.poll();
        }, this.deps.intervalMs ?? AGENT_POLL_INTERVAL_MS);
      }
    }
  }

  private async list(): Promise<unknown> {
    try {
      return await this.deps.listAgents();
    } catch {
      try {
        return await this.deps.listAgents();
      } catch {
        return [];
      }
    }
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      this.deps.clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
