// Agent-list polling: one poll at a time, at once and then every interval
// while active, and again whenever the caller says so (network back, a new
// instruction, "agents:refresh"). A poll lists the agents (one retry).
//
// The list never decides that this agent is gone: a failed call, a 404 (an
// empty list) or a list without this agent prove nothing, and forcing an
// invalidation on them would stop a running migration. When a list that came
// back lacks this agent, the poller asks the backend to check its own
// registration now (an instruction fetch): one check at a time across the
// window's pollers, and again on a later poll once the last one has come back
// (a check asked for on a passing fault must not silence the next one). The
// backend invalidates only on the answers that prove the loss, and the page
// follows its "agent:session_invalidated".
import { normalizeAgents, type PolledAgent } from "./agents";
import { testTiming } from "./session";

export const AGENT_POLL_INTERVAL_MS = 5000;

export const agentPollInterval = () => testTiming("agentPollMs", AGENT_POLL_INTERVAL_MS);

export interface AgentPollDeps {
  listAgents: () => Promise<unknown>;
  currentAgentId: () => Promise<string>;
  // Asks the backend to check this agent's registration with the service.
  checkRegistration: () => Promise<unknown>;
  onAgents: (agents: PolledAgent[], ownId: string | null) => void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  intervalMs?: number;
}

// Shared by every poller of the window, so the drawer and the overlay never
// ask for a check while another is on its way.
export interface CheckLatch {
  asked: boolean;
}
export const windowLatch: CheckLatch = { asked: false };

export class AgentPoller {
  private active = false;
  private polling = false;
  private timer: unknown = null;

  constructor(
    private readonly deps: AgentPollDeps,
    private readonly latch: CheckLatch = windowLatch,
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
      const listed = await this.list();
      const agents = normalizeAgents(listed.value);
      let ownId: string | null = null;
      try {
        ownId = (await this.deps.currentAgentId()) || null;
      } catch {
        ownId = null;
      }
      if (ownId && listed.ok) {
        if (!agents.some((a) => a.agent_id === ownId) && !this.latch.asked) {
          this.latch.asked = true;
          try {
            await this.deps.checkRegistration();
          } catch {
            // the backend's own requests will tell
          } finally {
            this.latch.asked = false;
          }
        }
      }
      if (this.active) this.deps.onAgents(agents, ownId);
    } finally {
      this.polling = false;
      if (this.active) {
        this.timer = this.deps.setTimeout(() => {
          this.timer = null;
          void this.poll();
        }, this.deps.intervalMs ?? agentPollInterval());
      }
    }
  }

  // The listing, and whether the service answered it at all.
  private async list(): Promise<{ ok: boolean; value: unknown }> {
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        return { ok: true, value: await this.deps.listAgents() };
      } catch {
        // once more, then an empty list
      }
    }
    return { ok: false, value: [] };
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      this.deps.clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
