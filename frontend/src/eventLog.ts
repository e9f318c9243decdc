// Every event the page receives, newest first, for the placeholder screen.
// It subscribes when first imported (main.tsx imports it before emitting at
// start-up), so events that arrive before the screen mounts are kept too.
import { onAny } from "./bridge";

export interface ReceivedEvent {
  id: number;
  name: string;
  args: unknown[];
}

export const MAX_EVENTS = 200;

let events: ReceivedEvent[] = [];
let nextID = 1;
const subscribers = new Set<() => void>();

onAny((name, args) => {
  events = [{ id: nextID++, name, args }, ...events].slice(0, MAX_EVENTS);
  subscribers.forEach((fn) => fn());
});

export function subscribe(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function snapshot(): ReceivedEvent[] {
  return events;
}
