// A small modal confirmation of the workspace (exit, stop). Dismissals while
// busy are ignored.

import { useEffect, type ReactNode } from "react";
import { Loader2 } from "lucide-react";

export interface WorkspaceDialogProps {
  open: boolean;
  title: string;
  description?: ReactNode;
  confirmLabel: string;
  cancelLabel: string;
  tone?: "primary" | "danger";
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  children?: ReactNode;
}

export function WorkspaceDialog({ open, title, description, confirmLabel, cancelLabel, tone = "primary", busy = false, onConfirm, onCancel, children }: WorkspaceDialogProps) {
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !busy) onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, busy, onCancel]);
  if (!open) return null;
  return (
    <div className="ws-dialog-backdrop" onClick={() => !busy && onCancel()}>
      <div className={`ws-dialog tone-${tone}`} role="dialog" aria-modal="true" aria-label={title} onClick={(event) => event.stopPropagation()}>
        <h2>{title}</h2>
        {description && <div className="ws-dialog-text">{description}</div>}
        {children}
        <div className="ws-dialog-actions">
          <button type="button" className="button-secondary" disabled={busy} onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" className={tone === "danger" ? "button-danger" : "button-primary"} disabled={busy} onClick={onConfirm}>
            {busy && <Loader2 size={14} className="spin" aria-hidden />}
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
