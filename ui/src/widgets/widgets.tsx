// The small widget set every screen is built from. Each takes the properties the screens set;
// the look lives in styles.css under the widget's class.

import {
  useId,
  useLayoutEffect,
  useRef,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type MouseEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { Lock, X } from "lucide-react";
import type { EnvState, ServiceState } from "../api/types";
import { addressParts } from "../lib/rules";
import { openLayer } from "./modal";

const cx = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(" ");

export function Spinner({ size = 16, className }: { size?: number; className?: string }) {
  return (
    <svg className={cx("spinner", className)} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" strokeWidth="3" opacity="0.25" />
      <path d="M12 3a9 9 0 0 1 9 9" fill="none" stroke="currentColor" strokeWidth="3" strokeLinecap="round" />
    </svg>
  );
}

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> & {
  variant?: "primary" | "secondary" | "ghost" | "danger";
  size?: "md" | "sm";
  icon?: ReactNode;
  loading?: boolean;
  type?: "button" | "submit";
};

export function Button({ variant = "secondary", size = "md", icon, loading, disabled, className, children, type = "button", ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={cx("btn", `btn-${variant}`, `btn-${size}`, className)}
      disabled={disabled || loading}
    >
      {loading ? <Spinner size={size === "sm" ? 12 : 13} /> : icon}
      {children !== undefined && children !== null && <span className="btn-label">{children}</span>}
    </button>
  );
}

type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "children"> & {
  label: string;
  icon: ReactNode;
  active?: boolean;
};

export function IconButton({ label, icon, active, className, ...rest }: IconButtonProps) {
  return (
    <button {...rest} type="button" className={cx("icon-btn", active && "active", className)} title={label} aria-label={label}>
      {icon}
    </button>
  );
}

export function Badge({ tone = "neutral", children }: { tone?: "neutral" | "ok" | "warn" | "err" | "info" | "brand"; children: ReactNode }) {
  return <span className={cx("badge", `tone-${tone}`)}>{children}</span>;
}

export type DotState = ServiceState | EnvState;

export const STATE_LABELS: Record<DotState, string> = {
  stopped: "Stopped",
  starting: "Starting",
  stopping: "Stopping",
  partial: "Partly running",
  running: "Running",
  error: "Failed",
};

export function StatusDot({ state, size = 8, label }: { state: DotState; size?: number; label?: string }) {
  const name = label ?? STATE_LABELS[state];
  return (
    <span
      className={cx("dot", `dot-${state}`, (state === "starting" || state === "stopping") && "blink")}
      style={{ width: size, height: size }}
      role="img"
      aria-label={name}
      title={name}
      data-state={state}
    />
  );
}

type FieldProps = InputHTMLAttributes<HTMLInputElement> & { label?: string; hint?: string; error?: string | null };

export function TextField({ label, hint, error, className, id, ...rest }: FieldProps) {
  const auto = useId();
  const inputId = id ?? auto;
  return (
    <div className={cx("field", error && "has-error", className)}>
      {label && <label htmlFor={inputId}>{label}</label>}
      <input id={inputId} aria-invalid={error ? true : undefined} {...rest} className="input" />
      {error ? <div className="field-error">{error}</div> : hint ? <div className="field-hint">{hint}</div> : null}
    </div>
  );
}

// `label` is shown above the control; without one, `name` is its accessible name.
export function Select<T extends string>({
  label,
  name,
  value,
  options,
  onChange,
  disabled,
}: {
  label?: string;
  name?: string;
  value: T;
  options: { value: T; label: string }[];
  onChange: (v: T) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="field">
      {label && <label htmlFor={id}>{label}</label>}
      <select id={id} className="input" aria-label={label ? undefined : name} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as T)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function Switch({ checked, label, name, onChange, disabled }: { checked: boolean; label?: string; name?: string; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label className={cx("switch", checked && "on", disabled && "disabled")}>
      <button type="button" role="switch" aria-checked={checked} aria-label={name} disabled={disabled} onClick={() => onChange(!checked)}>
        <span className="knob" />
      </button>
      {label && <span>{label}</span>}
    </label>
  );
}

type DialogProps = {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  width?: "md" | "lg" | "xl";
};

// A modal dialog, over the whole window and for the keyboard too (see modal.ts): the focus moves
// in when it opens, stays inside while it is open and goes back to its opener when it closes.
export function Dialog(props: DialogProps) {
  return props.open ? <OpenDialog {...props} /> : null;
}

function OpenDialog({ onClose, title, children, footer, width = "md" }: DialogProps) {
  const titleId = useId();
  const layer = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useLayoutEffect(() => openLayer(layer.current!, () => closeRef.current()), []);
  return createPortal(
    <div ref={layer} className="dialog-layer" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={cx("dialog", `dialog-${width}`)} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <div className="dialog-header">
          <h2 id={titleId}>{title}</h2>
          <IconButton label="Close" icon={<X size={14} />} onClick={onClose} />
        </div>
        <div className="dialog-body">{children}</div>
        {footer && <div className="dialog-footer">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

export interface TabDef<T extends string> {
  id: T;
  label: string;
  icon?: ReactNode;
  count?: number;
}

export function Tabs<T extends string>({ tabs, active, onChange }: { tabs: TabDef<T>[]; active: T; onChange: (id: T) => void }) {
  return (
    <div className="tabs" role="tablist">
      {tabs.map((t) => (
        <button key={t.id} type="button" role="tab" aria-selected={t.id === active} className={cx("tab", t.id === active && "active")} onClick={() => onChange(t.id)}>
          {t.icon}
          <span>{t.label}</span>
          {t.count !== undefined && <span className="tab-count">{t.count}</span>}
        </button>
      ))}
    </div>
  );
}

export function EmptyState({ icon, title, description, action }: { icon?: ReactNode; title: string; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className="empty-state">
      {icon && <div className="empty-icon">{icon}</div>}
      <div className="empty-title">{title}</div>
      {description && <div className="empty-description">{description}</div>}
      {action && <div className="empty-action">{action}</div>}
    </div>
  );
}

export const PROGRESS_SEGMENTS = 24;

export function filledSegments(value: number): number {
  const v = Math.min(100, Math.max(0, value));
  return Math.round((v / 100) * PROGRESS_SEGMENTS);
}

export function ProgressBar({ value, width }: { value: number; width?: number }) {
  const filled = filledSegments(value);
  const shown = Math.round(Math.min(100, Math.max(0, value)));
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={shown} style={width ? { width } : undefined}>
      {Array.from({ length: PROGRESS_SEGMENTS }, (_, i) => (
        <span key={i} className={cx("segment", i < filled && "filled")} />
      ))}
    </div>
  );
}

export function KeyCap({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}

// The title is cut with an ellipsis and the meta shrinks before it; the actions always keep
// their room. `lead` (a state dot) sits before the title and never shrinks.
export function PageHeader({ title, lead, meta, actions, children }: { title: ReactNode; lead?: ReactNode; meta?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <header className="page-header">
      <div className="page-header-bar">
        <h1 className="page-title">
          {lead}
          <span className="page-title-text">{title}</span>
        </h1>
        {meta !== undefined && meta !== null && <span className="page-meta">{meta}</span>}
        <div className="page-actions">{actions}</div>
      </div>
      {children && <div className="page-header-sub">{children}</div>}
    </header>
  );
}

export function Section({ label, action, children }: { label: string; action?: ReactNode; children?: ReactNode }) {
  return (
    <section className="section">
      <div className="section-head">
        <span className="caps">{label}</span>
        {action}
      </div>
      {children}
    </section>
  );
}

export function LockMark() {
  return (
    <span className="lock-mark" role="img" aria-label="HTTPS" title="HTTPS">
      <Lock size={11} aria-hidden="true" />
    </span>
  );
}

// The address without its scheme: its host, cut with an ellipsis when its holder is too narrow
// (`url-text`), then its port and path, which are never cut.
function AddressText({ url, full }: { url: string; full?: boolean }) {
  const { host, rest } = addressParts(url);
  const scheme = full ? url.slice(0, url.length - host.length - rest.length) : "";
  return (
    <span className="url-address">
      <span className="url-text mono">{scheme + host}</span>
      {rest && <span className="url-rest mono">{rest}</span>}
    </span>
  );
}

// An address as a button: the lock mark, the address and an optional trailing icon. Without
// `onClick` it is the address alone, which opens nothing (an environment without a web service).
export function UrlButton({ url, title, bright, icon, onClick }: { url: string; title: string; bright?: boolean; icon?: ReactNode; onClick?: (e: MouseEvent) => void }) {
  if (!onClick) {
    return (
      <span className="url-btn no-link" title={title}>
        {url.startsWith("https://") && <LockMark />}
        <AddressText url={url} />
      </span>
    );
  }
  return (
    <button type="button" className={cx("url-btn", bright && "bright")} title={title} onClick={onClick}>
      {url.startsWith("https://") && <LockMark />}
      <AddressText url={url} />
      {icon}
    </button>
  );
}

export function Address({ url, full }: { url: string; full?: boolean }) {
  return (
    <span className="address mono" title={url}>
      {url.startsWith("https://") && <LockMark />}
      <AddressText url={url} full={full} />
    </span>
  );
}

// A list whose "Add" appends an empty row that the user types into next: `added(i)` marks row i
// as new, and `firstField(i)` is the ref of that row's first field, which takes the focus when
// the row appears.
export function useFocusAdded() {
  const next = useRef<number | null>(null);
  return {
    added: (index: number) => {
      next.current = index;
    },
    firstField: (index: number) => (el: HTMLElement | null) => {
      if (el === null || next.current !== index) return;
      next.current = null;
      el.focus();
    },
  };
}

// A table's heading that a column needs for its structure but not on screen (a column of row
// actions): read by assistive technology, not drawn.
export function HiddenHeading({ children }: { children: string }) {
  return (
    <th>
      <span className="visually-hidden">{children}</span>
    </th>
  );
}
