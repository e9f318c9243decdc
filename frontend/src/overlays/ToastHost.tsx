// Toasts at the bottom of the window, newest last, each for six seconds.
import { useEffect, useRef, useState } from "react";

import { off, on } from "../api";
import { TOAST_ERROR, TOAST_SUCCESS, TOAST_WARNING } from "../events";
import { Icon } from "../ui/kit";

export const TOAST_LIFETIME_MS = 6000;

export interface Toast {
  id: number;
  text: string;
  level: "error" | "warning" | "success";
}

export function ToastHost({ lifetimeMs = TOAST_LIFETIME_MS }: { lifetimeMs?: number }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const add = (level: Toast["level"]) => (text: unknown) => {
      const toast: Toast = { id: nextId.current++, text: typeof text === "string" ? text : String(text ?? ""), level };
      setToasts((list) => [...list, toast]);
      const t = setTimeout(() => {
        timers.delete(t);
        setToasts((list) => list.filter((x) => x.id !== toast.id));
      }, lifetimeMs);
      timers.add(t);
    };
    on(TOAST_ERROR, add("error"));
    on(TOAST_WARNING, add("warning"));
    on(TOAST_SUCCESS, add("success"));
    return () => {
      off(TOAST_ERROR, TOAST_WARNING, TOAST_SUCCESS);
      timers.forEach(clearTimeout);
    };
  }, [lifetimeMs]);

  const errors = toasts.filter((t) => t.level === "error");
  // Warnings are announced politely, beside successes.
  const successes = toasts.filter((t) => t.level !== "error");
  const item = (t: Toast) => (
    <li key={t.id} className={`toast toast-${t.level}`}>
      <Icon name={t.level === "success" ? "check" : "warning"} />
      <span>{t.text}</span>
    </li>
  );
  return (
    <div className="toasts">
      {/* The live regions wrap the lists: a list given a live role is no
          longer a list, and its items would lose their container. */}
      <div role="alert" aria-live="assertive">
        <ul className="toast-list">{errors.map(item)}</ul>
      </div>
      <div role="status" aria-live="polite">
        <ul className="toast-list">{successes.map(item)}</ul>
      </div>
    </div>
  );
}
