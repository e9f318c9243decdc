// The page's component kit. Interactive pieces sit on Radix primitives, which
// bring focus trapping, Escape handling, keyboard navigation and ARIA roles;
// the look is ours (kit.css).
import { Checkbox as RCheckbox, Dialog, DropdownMenu, Progress, Tabs as RTabs, Tooltip as RTooltip } from "radix-ui";
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode } from "react";
import { useId } from "react";

import "./kit.css";

const cx = (...names: Array<string | false | null | undefined>) => names.filter(Boolean).join(" ");

// ---- icons and loaders ---------------------------------------------------

const PATHS = {
  check: "M4 10.5l4 4 8-9",
  warning: "M10 3l8 14H2L10 3zm0 5v4m0 2.5v.5",
  close: "M5 5l10 10M15 5L5 15",
  menu: "M3 5h14M3 10h14M3 15h14",
  info: "M10 2a8 8 0 100 16 8 8 0 000-16zm0 5v.5m0 2.5v5",
  download: "M10 3v10m-4-4l4 4 4-4M4 17h12",
  offline: "M2 7c4.5-4 11.5-4 16 0M5 10.5c2.8-2.4 7.2-2.4 10 0M8 14c1.2-1 2.8-1 4 0M3 3l14 14",
  celebrate: "M3 17l4-11 7 7-11 4zM11 3v2m4 .5l-1.5 1.5M17 9h-2M13 2.5l.5 1M17.5 6l-1 .5",
  unreachable: "M10 2a8 8 0 100 16 8 8 0 000-16zM2 10h16M10 2c2.2 2.2 3 5 3 8M10 2c-2.2 2.2-3 5-3 8M4 4l12 12",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 18, label }: { name: IconName; size?: number; label?: string }) {
  return (
    <svg
      className="ui-icon"
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      <path d={PATHS[name]} />
    </svg>
  );
}

export function Spinner({ size = "md", label }: { size?: "sm" | "md" | "lg"; label?: string }) {
  return (
    <span className={cx("ui-spinner", `ui-spinner-${size}`)} role={label ? "status" : undefined} aria-label={label}>
      <span className="ui-spinner-ring" aria-hidden="true" />
    </span>
  );
}

// ---- buttons -------------------------------------------------------------

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  loading?: boolean;
}

export function Button({ variant = "primary", loading = false, className, children, disabled, type, ...rest }: ButtonProps) {
  return (
    <button
      type={type ?? "button"}
      className={cx("ui-button", `ui-button-${variant}`, className)}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      {...rest}
    >
      {loading && <Spinner size="sm" />}
      {children}
    </button>
  );
}

// ---- dialogs and drawers --------------------------------------------------

export interface ModalProps {
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  // Without onClose the dialog cannot be dismissed (no Escape, no outside click).
  onClose?: () => void;
  closeOnBackdrop?: boolean;
  width?: number;
  role?: "dialog" | "alertdialog";
}

export function Modal({ open, title, children, footer, onClose, closeOnBackdrop = false, width = 480, role = "dialog" }: ModalProps) {
  const blocking = !onClose;
  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && onClose?.()}>
      <Dialog.Portal>
        <Dialog.Overlay className="ui-overlay" />
        <Dialog.Content
          className="ui-modal"
          style={{ width: `min(${width}px, calc(100vw - 32px))` }}
          role={role}
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => blocking && e.preventDefault()}
          onInteractOutside={(e) => (blocking || !closeOnBackdrop) && e.preventDefault()}
        >
          <Dialog.Title className="ui-modal-title">{title}</Dialog.Title>
          <div className="ui-modal-body">{children}</div>
          {footer && <div className="ui-modal-footer">{footer}</div>}
          {!blocking && (
            <Dialog.Close className="ui-modal-close" aria-label="Close">
              <Icon name="close" />
            </Dialog.Close>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface DrawerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  side?: "left" | "right";
  width?: number;
  children?: ReactNode;
  // Decides whether a click outside closes the drawer (call preventDefault to keep it).
  onInteractOutside?: (e: Event) => void;
  id?: string;
}

export function Drawer({ open, onOpenChange, title, side = "right", width = 320, children, onInteractOutside, id }: DrawerProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange} modal={false}>
      <Dialog.Portal>
        <Dialog.Content
          id={id}
          className={cx("ui-drawer", `ui-drawer-${side}`)}
          style={{ width }}
          aria-describedby={undefined}
          onInteractOutside={onInteractOutside}
        >
          <div className="ui-drawer-head">
            <Dialog.Title className="ui-drawer-title">{title}</Dialog.Title>
            <Dialog.Close className="ui-modal-close" aria-label="Close">
              <Icon name="close" />
            </Dialog.Close>
          </div>
          <div className="ui-drawer-body">{children}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// ---- containers and indicators --------------------------------------------

export function Well({ children, className }: { children?: ReactNode; className?: string }) {
  return <div className={cx("ui-well", className)}>{children}</div>;
}

export type BadgeTone = "neutral" | "success" | "warning" | "error" | "info";

export function Badge({ tone = "neutral", children }: { tone?: BadgeTone; children?: ReactNode }) {
  return <span className={cx("ui-badge", `ui-badge-${tone}`)}>{children}</span>;
}

export function ProgressBar({ value, max = 100, label }: { value: number; max?: number; label: string }) {
  const safeMax = max > 0 ? max : 1;
  const v = Math.min(Math.max(value, 0), safeMax);
  return (
    <Progress.Root className="ui-progress" value={v} max={safeMax} aria-label={label}>
      <Progress.Indicator className="ui-progress-bar" style={{ width: `${(v / safeMax) * 100}%` }} />
    </Progress.Root>
  );
}

// ---- inputs ----------------------------------------------------------------

export function Checkbox({
  checked,
  onCheckedChange,
  label,
  disabled,
}: {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: ReactNode;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="ui-checkbox-row">
      <RCheckbox.Root
        id={id}
        className="ui-checkbox"
        checked={checked}
        disabled={disabled}
        onCheckedChange={(c) => onCheckedChange(c === true)}
      >
        <RCheckbox.Indicator className="ui-checkbox-mark">
          <Icon name="check" size={14} />
        </RCheckbox.Indicator>
      </RCheckbox.Root>
      <label htmlFor={id}>{label}</label>
    </div>
  );
}

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
}

export function TextInput({ label, className, id, ...rest }: TextInputProps) {
  const auto = useId();
  const inputId = id ?? auto;
  return (
    <span className={cx("ui-input-wrap", className)}>
      {label && (
        <label className="ui-input-label" htmlFor={inputId}>
          {label}
        </label>
      )}
      <input id={inputId} className="ui-input" {...rest} />
    </span>
  );
}

// ---- tabs ----------------------------------------------------------------

export interface TabItem {
  value: string;
  label: ReactNode;
  marked?: boolean;
  content: ReactNode;
}

export function Tabs({ value, onValueChange, items, label }: { value: string; onValueChange: (v: string) => void; items: TabItem[]; label: string }) {
  return (
    <RTabs.Root className="ui-tabs" value={value} onValueChange={onValueChange}>
      <RTabs.List className="ui-tabs-list" aria-label={label}>
        {items.map((t) => (
          <RTabs.Trigger key={t.value} value={t.value} className="ui-tab">
            {t.label}
            {t.marked && <span className="ui-tab-mark" aria-label="has items" />}
          </RTabs.Trigger>
        ))}
      </RTabs.List>
      {items.map((t) => (
        <RTabs.Content key={t.value} value={t.value} className="ui-tab-panel">
          {t.content}
        </RTabs.Content>
      ))}
    </RTabs.Root>
  );
}

// ---- floating menus and tooltips -----------------------------------------

export interface MenuItem {
  label: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
}

// The trigger may carry a tooltip of its own (one element serves both).
export function FloatingMenu({ trigger, items, tooltip }: { trigger: ReactNode; items: MenuItem[]; tooltip?: ReactNode }) {
  const menuTrigger = <DropdownMenu.Trigger asChild>{trigger}</DropdownMenu.Trigger>;
  return (
    <DropdownMenu.Root>
      {tooltip === undefined ? (
        menuTrigger
      ) : (
        <RTooltip.Provider delayDuration={300}>
          <RTooltip.Root>
            <RTooltip.Trigger asChild>{menuTrigger}</RTooltip.Trigger>
            <RTooltip.Portal>
              <RTooltip.Content className="ui-tooltip" sideOffset={6}>
                {tooltip}
                <RTooltip.Arrow className="ui-tooltip-arrow" />
              </RTooltip.Content>
            </RTooltip.Portal>
          </RTooltip.Root>
        </RTooltip.Provider>
      )}
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="ui-menu" sideOffset={6} align="start">
          {items.map((item, i) => (
            <DropdownMenu.Item key={i} className="ui-menu-item" disabled={item.disabled} onSelect={item.onSelect}>
              {item.label}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function Tooltip({ content, children }: { content: ReactNode; children: ReactNode }) {
  return (
    <RTooltip.Provider delayDuration={300}>
      <RTooltip.Root>
        <RTooltip.Trigger asChild>{children}</RTooltip.Trigger>
        <RTooltip.Portal>
          <RTooltip.Content className="ui-tooltip" sideOffset={6}>
            {content}
            <RTooltip.Arrow className="ui-tooltip-arrow" />
          </RTooltip.Content>
        </RTooltip.Portal>
      </RTooltip.Root>
    </RTooltip.Provider>
  );
}
