// The planning chat: the message list with the typewriter reveal and the
// live streaming bubble, following the end while the user is near it, and
// the composer with its busy lines.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { ArrowDown, Bot, Loader2, Send, User } from "lucide-react";
import type { ChatMessage } from "../../lib/api-types";
import { collapseSpace, type PlannerStatus, type RuntimeStatus } from "./chat-model";
import { Markdown } from "./Markdown";
import { buildProgressModel, type ScannerView } from "./progress-model";
import { pickReveal, REVEAL_TICK_MS, revealStep, storeRevealed } from "./reveal";

export interface ChatPanelProps {
  messages: ChatMessage[];
  draft: string;
  chatError: string | null;
  composerMode: string;
  busy: boolean;
  locked: boolean;
  composerStatus: RuntimeStatus | null;
  plannerStatus: PlannerStatus;
  stage: string;
  input: string;
  onInput: (text: string) => void;
  onSend: () => void;
  onStartScan: () => void;
  openCount: number;
  canRunPrecheck: boolean;
  notice: ReactNode;
  scanner: ScannerView;
  readonly: boolean;
}

const FOLLOW_WITHIN_PX = 120;

function useReveal(messages: ChatMessage[], draft: string, stage: string, composerMode: string) {
  const [revealingId, setRevealingId] = useState<string | null>(null);
  const [visible, setVisible] = useState(0);
  const revealed = useRef(new Set<string>());
  const justFinished = useRef(new Set<string>());
  const previousDraft = useRef(draft);

  // A draft that just emptied: its reply counts as just streamed until the next frame.
  if (previousDraft.current && !draft) {
    const newest = [...messages].reverse().find((m) => m.role === "assistant" && m.content.trim());
    if (newest) {
      justFinished.current.add(newest.id);
      requestAnimationFrame(() => justFinished.current.delete(newest.id));
    }
  }

  useEffect(() => {
    const { choose, mark } = pickReveal({
      messages,
      draft,
      previousDraft: previousDraft.current,
      stage,
      composerMode,
      revealingId,
      revealed: revealed.current,
      justFinished: justFinished.current,
    });
    previousDraft.current = draft;
    if (mark) {
      revealed.current.add(mark);
      storeRevealed(mark);
    }
    if (choose !== revealingId) {
      setRevealingId(choose);
      setVisible(0);
    }
  }, [messages, draft, stage, composerMode, revealingId]);

  const target = revealingId ? messages.find((m) => m.id === revealingId) : undefined;
  const length = target?.content.length ?? 0;
  useEffect(() => {
    if (!revealingId || length === 0) return;
    const step = revealStep(length);
    const timer = setInterval(() => {
      setVisible((shown) => {
        const next = Math.min(length, shown + step);
        if (next >= length) {
          clearInterval(timer);
          revealed.current.add(revealingId);
          storeRevealed(revealingId);
          setRevealingId(null);
        }
        return next;
      });
    }, REVEAL_TICK_MS);
    return () => clearInterval(timer);
  }, [revealingId, length]);

  return { revealingId, visible, justFinished: justFinished.current };
}

function ProgressCard({ scanner }: { scanner: ScannerView }) {
  const model = buildProgressModel(scanner);
  return (
    <div className="chat-card chat-scan-card" data-testid="chat-scan-card">
      <span className="qv-chip">{model.stageLabel}</span>
      <h3>{model.title}</h3>
      <div className="ws-bar">
        <div className="ws-bar-fill" style={{ width: `${Math.max(model.progressPercent, 4)}%` }} />
      </div>
      <div className="chat-scan-foot">
        <span>实时同步中</span>
        <span>{Math.round(model.progressPercent)}%</span>
      </div>
    </div>
  );
}

export function ChatPanel(props: ChatPanelProps) {
  const { messages, draft, stage, composerMode } = props;
  const { revealingId, visible, justFinished } = useReveal(messages, draft, stage, composerMode);
  const listRef = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const followingRef = useRef(true);

  const streamingBubble =
    collapseSpace(draft) !== "" &&
    !messages.some((m) => m.role === "assistant" && collapseSpace(m.content) === collapseSpace(draft));

  const scrollToEnd = useCallback((smooth: boolean) => {
    const list = listRef.current;
    if (!list) return;
    if (typeof list.scrollTo === "function")
      list.scrollTo({ top: list.scrollHeight, behavior: smooth ? "smooth" : "auto" });
    else list.scrollTop = list.scrollHeight;
  }, []);

  useLayoutEffect(() => {
    if (!followingRef.current) return;
    const frame = requestAnimationFrame(() => scrollToEnd(true));
    return () => cancelAnimationFrame(frame);
  }, [messages, draft, visible, scrollToEnd]);

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    const near = list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_WITHIN_PX;
    followingRef.current = near;
    setFollowing(near);
  };

  const isDraftLike = stage === "idle" || stage === "draft";
  let previousRole: string | null = null;

  return (
    <div className="chat-panel">
      <div className="chat-list" ref={listRef} onScroll={onScroll} data-testid="chat-list">
        {props.notice}
        {isDraftLike && !props.notice && (
          <div className="chat-card chat-intro">
            {props.busy ? (
              <>
                <h3>正在准备任务</h3>
                <p>正在读取你选择的文件和文件夹，完成后会生成整理建议。</p>
                <span className="chat-auto">
                  <Loader2 size={13} className="spin" aria-hidden /> 正在自动执行
                </span>
              </>
            ) : (
              <>
                <h3>开始读取目录</h3>
                <p>先只读扫描目录，确认本次要整理的项目，再决定怎么移动。</p>
                {!props.readonly && (
                  <button type="button" className="qv-button is-primary" onClick={props.onStartScan}>
                    立即开始扫描
                  </button>
                )}
              </>
            )}
          </div>
        )}
        {stage === "scanning" && <ProgressCard scanner={props.scanner} />}
        {messages.map((message) => {
          const grouped = previousRole === message.role;
          previousRole = message.role;
          if (message.role === "assistant" && !message.content.trim()) {
            return (
              <div key={message.id} className="chat-divider">
                任务记录已更新
              </div>
            );
          }
          const revealing = message.id === revealingId;
          const text = revealing ? message.content.slice(0, Math.max(1, visible)) : message.content;
          const animate = !justFinished.has(message.id);
          return message.role === "assistant" ? (
            <div
              key={message.id}
              className={`chat-row chat-assistant${grouped ? " grouped" : ""}${animate ? " enter" : ""}`}
              data-testid="chat-assistant"
              data-revealing={revealing ? "1" : undefined}
            >
              <span className="chat-avatar">{!grouped && <Bot size={15} aria-hidden />}</span>
              <div className="chat-bubble">
                <Markdown text={text} compact />
                {revealing && <span className="chat-cursor" aria-hidden />}
              </div>
            </div>
          ) : (
            <div
              key={message.id}
              className={`chat-row chat-user${grouped ? " grouped" : ""}${animate ? " enter" : ""}`}
              data-testid="chat-user"
            >
              <div className="chat-bubble">{message.content}</div>
              <span className="chat-avatar">{!grouped && <User size={15} aria-hidden />}</span>
            </div>
          );
        })}
        {streamingBubble && (
          <div className="chat-row chat-assistant" data-testid="chat-streaming">
            <span className="chat-avatar">
              <Bot size={15} aria-hidden />
            </span>
            <div className="chat-bubble">
              <Markdown text={draft} compact />
              <span className="chat-cursor" aria-hidden />
            </div>
          </div>
        )}
      </div>
      {!following && (messages.length > 0 || draft) && (
        <button
          type="button"
          className="chat-to-end"
          title="回到底部"
          onClick={() => {
            followingRef.current = true;
            setFollowing(true);
            scrollToEnd(true);
          }}
        >
          <ArrowDown size={16} aria-hidden />
        </button>
      )}
      <Composer {...props} />
    </div>
  );
}

function Composer(props: ChatPanelProps) {
  const mode = props.readonly ? "hidden" : props.composerMode;
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(160, el.scrollHeight)}px`;
  }, [props.input]);
  if (mode === "hidden") return null;
  const planner = props.plannerStatus;
  const plannerLine = planner.isRunning && mode === "editable";
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      props.onSend();
    }
  };
  const placeholder = planner.isRunning
    ? "系统正在更新方案，完成后会自动恢复输入"
    : props.locked
      ? "系统正在处理，请稍候"
      : "输入调整意见，或说明你希望修改的地方";
  return (
    <div className="composer" data-testid="composer">
      {props.chatError && (
        <div className="composer-error" role="alert">
          <strong>系统提示</strong>
          <span>{props.chatError}</span>
        </div>
      )}
      {plannerLine ? (
        <div className="composer-status" data-testid="planner-line">
          <div>
            <Loader2 size={13} className="spin" aria-hidden />
            <span>{planner.label}</span>
            {planner.attempt > 1 && (planner.phase === "retrying" || planner.phase === "repairing") && (
              <span className="qv-chip">第 {planner.attempt} 次尝试</span>
            )}
            {planner.elapsedLabel && <span className="muted">{planner.elapsedLabel}</span>}
            {planner.detail && <span className="muted">{planner.detail}</span>}
          </div>
          {planner.reassureText && <p className="muted">{planner.reassureText}</p>}
        </div>
      ) : (
        props.composerStatus &&
        mode === "editable" && (
          <div className="composer-status" data-testid="composer-status">
            <div>
              <Loader2 size={13} className="spin" aria-hidden />
              <span>{props.composerStatus.label}</span>
              {props.composerStatus.detail && <span className="muted">— {props.composerStatus.detail}</span>}
            </div>
          </div>
        )
      )}
      {mode === "editable" ? (
        <>
          {props.openCount === 0 && props.canRunPrecheck && !props.busy && !props.composerStatus && (
            <div className="composer-ready">当前方案已确认完毕，可以直接做安全检查</div>
          )}
          <div className="composer-box">
            <textarea
              ref={area}
              rows={1}
              value={props.input}
              placeholder={placeholder}
              disabled={props.locked}
              onChange={(event) => props.onInput(event.target.value)}
              onKeyDown={onKey}
              aria-label="调整意见"
            />
            <button
              type="button"
              className="composer-send"
              disabled={props.locked || !props.input.trim()}
              onClick={props.onSend}
              aria-label="发送"
            >
              {props.locked ? <Loader2 size={16} className="spin" aria-hidden /> : <Send size={16} aria-hidden />}
            </button>
          </div>
        </>
      ) : (
        <p className="composer-readonly">当前阶段暂时不需要输入，等方案生成后就可以在这里继续调整。</p>
      )}
    </div>
  );
}
