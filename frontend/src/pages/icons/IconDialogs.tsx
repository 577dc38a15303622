// The icon page's modal pieces: the confirmation dialog (stays open while
// its action runs, so a failure can be shown under it) and the side panel
// that the history drawer and the template manager slide in from.

import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Loader2, X } from "lucide-react";

function useEscape(onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

export function ConfirmDialog({
  title,
  text,
  confirmLabel = "确认",
  cancelLabel = "取消",
  danger,
  loading,
  onConfirm,
  onClose,
}: {
  title: string;
  text: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  loading?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}) {
  const titleId = useId();
  useEscape(() => !loading && onClose());
  return createPortal(
    <div className="icons-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !loading && onClose()}>
      <div className="icons-confirm" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId}>{title}</h2>
        <p>{text}</p>
        <div className="icons-confirm-actions">
          <button type="button" className="icons-button" onClick={onClose} disabled={loading}>
            {cancelLabel}
          </button>
          <button
            type="button"
            className={danger ? "icons-button is-primary is-danger" : "icons-button is-primary"}
            onClick={onConfirm}
            disabled={loading}
          >
            {loading && <Loader2 size={14} className="spin" aria-hidden />}
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

export function SidePanel({
  title,
  subtitle,
  onClose,
  closeLabel = "关闭",
  headActions,
  wide,
  testId,
  children,
}: {
  title: string;
  subtitle?: string;
  onClose: () => void;
  closeLabel?: string;
  headActions?: ReactNode;
  wide?: boolean;
  testId?: string;
  children: ReactNode;
}) {
  const titleId = useId();
  useEscape(onClose);
  return createPortal(
    <div className="icons-backdrop is-side" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <aside
        className={wide ? "icons-side-panel is-wide" : "icons-side-panel"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid={testId}
      >
        <header className="icons-side-head">
          <div>
            <h2 id={titleId}>{title}</h2>
            {subtitle && <p>{subtitle}</p>}
          </div>
          <div className="icons-side-head-actions">
            {headActions}
            <button
              type="button"
              className="icons-icon-button"
              title={closeLabel}
              aria-label={closeLabel}
              onClick={onClose}
            >
              <X size={16} aria-hidden />
            </button>
          </div>
        </header>
        {children}
      </aside>
    </div>,
    document.body,
  );
}

export function LargeDialog({
  labelledBy,
  onClose,
  className,
  children,
}: {
  labelledBy: string;
  onClose: () => void;
  className?: string;
  children: ReactNode;
}) {
  useEscape(onClose);
  return createPortal(
    <div className="icons-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className={`icons-large-dialog ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
