// The page's one modal dialog: a backdrop that closes it when pressed,
// Escape, focus moved in when it opens (and kept inside on Tab) and given
// back when it closes, and a labelled panel with a title, a body and
// actions. While busy, every dismissal is ignored. The confirmation and the
// typed-word confirmation below are built on it.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { CircleAlert, Info, Loader2, X } from "lucide-react";

export interface DialogProps {
  /** The heading; without it the children bring their own, named by `labelledBy`. */
  title?: ReactNode;
  labelledBy?: string;
  description?: ReactNode;
  /** Shows the tone's icon beside the heading. */
  tone?: "primary" | "danger";
  role?: "dialog" | "alertdialog";
  /** Centred, or a panel along the right edge. */
  placement?: "center" | "side";
  /** "free": the children set the size and lay out everything themselves. */
  size?: "normal" | "medium" | "wide" | "free";
  /** The close button's label; no close button without it. */
  closeLabel?: string;
  headActions?: ReactNode;
  actions?: ReactNode;
  footnote?: ReactNode;
  busy?: boolean;
  className?: string;
  testId?: string;
  onClose: () => void;
  children?: ReactNode;
}

const FOCUSABLE =
  "a[href], button:not(:disabled), input:not(:disabled), select, textarea, [tabindex]:not([tabindex='-1'])";

export function Dialog({
  title,
  labelledBy,
  description,
  tone,
  role = "dialog",
  placement = "center",
  size = "normal",
  closeLabel,
  headActions,
  actions,
  footnote,
  busy = false,
  className,
  testId,
  onClose,
  children,
}: DialogProps) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const dismiss = useRef<() => void>(() => {});
  dismiss.current = () => {
    if (!busy) onClose();
  };

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const box = panel.current;
    const first = box?.querySelector<HTMLElement>("[data-autofocus], input:not(:disabled), textarea:not(:disabled)");
    (first ?? box)?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") dismiss.current();
      if (event.key !== "Tab" || !box || !box.contains(document.activeElement)) return;
      // Walked element by element: a selector list does not come back in document order in every DOM.
      const stops = [...box.querySelectorAll<HTMLElement>("*")].filter((element) => element.matches(FOCUSABLE));
      if (stops.length === 0) return;
      const edge = event.shiftKey ? stops[0] : stops[stops.length - 1];
      if (document.activeElement === edge || document.activeElement === box) {
        event.preventDefault();
        (event.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      if (before?.isConnected) before.focus();
    };
  }, []);

  const classes = ["qv-dialog", `is-${placement}`, size !== "normal" && `is-${size}`, className].filter(Boolean);
  const head = title !== undefined && (
    <div className="qv-dialog-head">
      {tone && (
        <span className={`qv-dialog-icon is-${tone}`} aria-hidden>
          {tone === "danger" ? <CircleAlert size={20} /> : <Info size={20} />}
        </span>
      )}
      <div className="qv-dialog-heading">
        <h2 id={titleId}>{title}</h2>
        {description && <div className="qv-dialog-description">{description}</div>}
      </div>
      {(headActions || closeLabel) && (
        <div className="qv-dialog-head-actions">
          {headActions}
          {closeLabel && (
            <button
              type="button"
              className="qv-button is-icon is-ghost"
              title={closeLabel}
              aria-label={closeLabel}
              onClick={() => dismiss.current()}
            >
              <X size={16} aria-hidden />
            </button>
          )}
        </div>
      )}
    </div>
  );
  // Into the body: a page's entry animation would otherwise be the box that "fixed" refers to.
  return createPortal(
    <div
      className={`qv-dialog-backdrop is-${placement}`}
      onMouseDown={(event) => event.target === event.currentTarget && dismiss.current()}
    >
      <div
        ref={panel}
        className={classes.join(" ")}
        role={role}
        aria-modal="true"
        aria-labelledby={title !== undefined ? titleId : labelledBy}
        data-tone={tone}
        data-testid={testId}
        tabIndex={-1}
      >
        {head}
        {title === undefined ? children : children && <div className="qv-dialog-body">{children}</div>}
        {(actions || footnote) && (
          <div className="qv-dialog-actions">
            {footnote && <span className="qv-dialog-footnote">{footnote}</span>}
            {actions}
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}

export interface ConfirmDialogProps {
  /** Shown while true (the default), for callers that keep it mounted. */
  open?: boolean;
  title: string;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  tone?: "primary" | "danger";
  role?: "dialog" | "alertdialog";
  busy?: boolean;
  /** Closes before confirming, for actions that report their outcome elsewhere. */
  closeOnConfirm?: boolean;
  children?: ReactNode;
  className?: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/** A question with a cancelling and a confirming button. */
export function ConfirmDialog(props: ConfirmDialogProps) {
  if (props.open === false) return null;
  return <Confirmation {...props} />;
}

export interface TypedConfirmDialogProps extends ConfirmDialogProps {
  /** The word to type before the confirming button works. */
  word?: string;
  placeholder?: string;
}

/** Whether the typed text unlocks the confirm button ("yes" passes for "YES"). */
export function verificationMatches(typed: string, word: string | undefined): boolean {
  if (!word) return true;
  return typed.trim().toUpperCase() === word.toUpperCase();
}

/** A confirmation that asks for a word first; the word is forgotten whenever it closes. */
export function TypedConfirmDialog(props: TypedConfirmDialogProps) {
  if (props.open === false) return null;
  return <Confirmation {...props} />;
}

function Confirmation({
  title,
  description,
  confirmLabel = "确认",
  cancelLabel = "取消",
  tone = "primary",
  role = "alertdialog",
  busy = false,
  closeOnConfirm = false,
  children,
  className,
  onConfirm,
  onCancel,
  word,
  placeholder,
}: TypedConfirmDialogProps) {
  const [typed, setTyped] = useState("");
  const canConfirm = !busy && verificationMatches(typed, word);
  const confirm = () => {
    if (closeOnConfirm) onCancel();
    onConfirm();
  };
  return (
    <Dialog
      title={title}
      description={description}
      tone={tone}
      role={role}
      busy={busy}
      className={className}
      onClose={onCancel}
      actions={
        <>
          <button type="button" className="qv-button" onClick={onCancel} disabled={busy}>
            {cancelLabel}
          </button>
          <button
            type="button"
            className={`qv-button ${tone === "danger" ? "is-danger" : "is-primary"}`}
            onClick={confirm}
            disabled={!canConfirm}
          >
            {busy && <Loader2 size={14} className="spin" aria-hidden />}
            {confirmLabel}
          </button>
        </>
      }
    >
      {children || word ? (
        <>
          {children}
          {word && (
            <div className="qv-dialog-verify">
              <label>
                {"为确保操作安全，请在下方输入大写 " + word + " 确认："}
                <input
                  type="text"
                  value={typed}
                  placeholder={placeholder || "请输入 " + word}
                  onChange={(event) => setTyped(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" && canConfirm) confirm();
                  }}
                />
              </label>
            </div>
          )}
        </>
      ) : undefined}
    </Dialog>
  );
}
