// The confirmation dialog of the workspace, the history and the rules pages.
// An optional verification word must be typed before the confirm button
// works; a dismissal while busy is ignored and the typed word is forgotten
// whenever the dialog closes.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { CircleAlert, Info, Loader2 } from "lucide-react";

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  tone?: "primary" | "danger";
  busy?: boolean;
  children?: ReactNode;
  verificationText?: string;
  verificationPlaceholder?: string;
  onConfirm: () => void;
  onCancel?: () => void;
  onClose?: () => void;
  className?: string;
}

/** Whether the typed text unlocks the confirm button ("yes" passes for "YES"). */
export function verificationMatches(typed: string, word: string | undefined): boolean {
  if (!word) return true;
  return typed.trim().toUpperCase() === word.toUpperCase();
}

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel = "确认",
  cancelLabel = "取消",
  tone = "primary",
  busy = false,
  children,
  verificationText,
  verificationPlaceholder,
  onConfirm,
  onCancel,
  onClose,
  className,
}: ConfirmDialogProps) {
  const titleId = useId();
  const [typed, setTyped] = useState("");
  const dismiss = useRef<() => void>(() => {});
  dismiss.current = () => {
    if (busy) return;
    (onClose ?? onCancel)?.();
  };

  useEffect(() => {
    if (!open) setTyped("");
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") dismiss.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  if (!open) return null;
  const canConfirm = !busy && verificationMatches(typed, verificationText);
  return createPortal(
    <div
      className="qv-dialog-backdrop"
      onMouseDown={(event) => event.target === event.currentTarget && dismiss.current()}
    >
      <div
        className={`qv-dialog${className ? ` ${className}` : ""}`}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-tone={tone}
      >
        <div className="qv-dialog-head">
          <span className={`qv-dialog-icon is-${tone}`} aria-hidden>
            {tone === "danger" ? <CircleAlert size={20} /> : <Info size={20} />}
          </span>
          <div className="qv-dialog-heading">
            <h2 id={titleId}>{title}</h2>
            {description && <div className="qv-dialog-description">{description}</div>}
          </div>
        </div>
        {children && <div className="qv-dialog-body">{children}</div>}
        {verificationText && (
          <div className="qv-dialog-verify">
            <label>
              {"为确保操作安全，请在下方输入大写 " + verificationText + " 确认："}
              <input
                type="text"
                value={typed}
                autoFocus
                placeholder={verificationPlaceholder || "请输入 " + verificationText}
                onChange={(event) => setTyped(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && canConfirm) onConfirm();
                }}
              />
            </label>
          </div>
        )}
        <div className="qv-dialog-actions">
          <button type="button" className="qv-button" onClick={() => dismiss.current()} disabled={busy}>
            {cancelLabel}
          </button>
          <button
            type="button"
            className={`qv-button ${tone === "danger" ? "is-danger" : "is-primary"}`}
            onClick={onConfirm}
            disabled={!canConfirm}
          >
            {busy && <Loader2 size={14} className="qv-spin" aria-hidden />}
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
