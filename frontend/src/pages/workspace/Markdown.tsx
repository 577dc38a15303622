// Model-written text as Markdown with the GitHub extensions. Raw HTML in the
// text is never rendered (shown as text), and a link opens only when it is
// http or https: through the host's open_url on the desktop, else a new
// window without opener or referrer. Any other link is plain text.

import { useEffect, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { ExternalLink } from "lucide-react";
import { isDesktopApp, openUrl } from "../../lib/host-commands";

export function safeWebUrl(href: unknown): string | null {
  if (typeof href !== "string" || !href.trim()) return null;
  try {
    const url = new URL(href.trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url.toString() : null;
  } catch {
    return null;
  }
}

function openExternal(url: string): void {
  if (isDesktopApp()) void openUrl(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}

function textOf(children: ReactNode): string {
  if (typeof children === "string" || typeof children === "number") return String(children);
  if (Array.isArray(children)) return children.map(textOf).join("");
  return "";
}

function CopyCard({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    void navigator.clipboard?.writeText(text.replace(/\n$/, "")).then(
      () => {
        setDone(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setDone(false), 2000);
      },
      () => {},
    );
  };
  return (
    <div className="md-code-card">
      <div className="md-code-head">
        <span>Source</span>
        <button type="button" onClick={copy}>
          {done ? "Done" : "Copy"}
        </button>
      </div>
      <pre>
        <code>{text}</code>
      </pre>
    </div>
  );
}

function components(compact: boolean): Components {
  return {
    a: ({ href, children }) => {
      const url = safeWebUrl(href);
      if (!url) return <span className="md-link-off">{children}</span>;
      return (
        <a
          href={url}
          target="_blank"
          rel="noopener noreferrer"
          className="md-link"
          onClick={(event) => {
            event.preventDefault();
            openExternal(url);
          }}
        >
          {children}
          <ExternalLink size={11} aria-hidden className="md-link-mark" />
        </a>
      );
    },
    img: ({ alt }) => <span className="md-image-alt">{alt ?? ""}</span>,
    table: ({ children }) => (
      <div className="md-table-frame">
        <table>{children}</table>
      </div>
    ),
    input: ({ type, checked }) =>
      type === "checkbox" ? <input type="checkbox" checked={!!checked} readOnly disabled /> : null,
    pre: ({ children }) => <>{children}</>,
    code: ({ className, children }) => {
      const text = textOf(children);
      const block = /language-/.test(className ?? "") || text.includes("\n");
      if (!block) return <code className="md-inline-code">{children}</code>;
      if (compact) {
        const trimmed = text.trim();
        if (!trimmed.includes("\n") && trimmed.length <= 80) return <code className="md-inline-code">{trimmed}</code>;
        return (
          <pre className="md-code-box">
            <code>{text}</code>
          </pre>
        );
      }
      return <CopyCard text={text} />;
    },
  };
}

const COMPACT = components(true);
const FULL = components(false);

export function Markdown({ text, compact = false }: { text: string; compact?: boolean }) {
  return (
    <div className={compact ? "md md-compact" : "md"}>
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml={false} components={compact ? COMPACT : FULL}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
