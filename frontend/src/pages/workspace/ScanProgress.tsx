// The scan progress display with its stop dialog, and the scope selection of
// the "归入已有目录" mode.

import { useEffect, useMemo, useRef, useState } from "react";
import { Check, File, Folder, Loader2, Settings as SettingsIcon } from "lucide-react";
import type { ScanProgressItem, SourceTreeEntry } from "../../lib/api-types";
import { Link } from "../../router";
import { KindIcon } from "./KindIcon";
import { normalizePath } from "../../lib/path-text";
import {
  buildProgressModel,
  isCompletedItem,
  scopeOptionsOf,
  type ProgressPhase,
  type ScannerView,
} from "./progress-model";
import { ConfirmDialog } from "../../components/Dialog";

const SCAN_KINDS: [string, string[]][] = [
  ["image", ["jpg", "jpeg", "png", "gif", "webp", "svg", "bmp"]],
  ["video", ["mp4", "mkv", "avi", "mov", "wmv"]],
  ["audio", ["mp3", "wav", "flac", "aac"]],
  ["archive", ["zip", "rar", "7z", "tar", "gz"]],
  ["pdf", ["pdf"]],
  ["code", ["js", "ts", "tsx", "jsx", "py", "go", "rs", "cpp", "c", "h", "java", "html", "css"]],
  ["data", ["json", "yaml", "yml", "xml"]],
  ["program", ["exe", "msi", "bin", "dll"]],
];

export function scanKindOf(item: Pick<ScanProgressItem, "entry_type" | "display_name">): string {
  if (item.entry_type === "dir") return "dir";
  const name = item.display_name ?? "";
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
  return SCAN_KINDS.find(([, exts]) => exts.includes(ext))?.[0] ?? "file";
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

/** Whole seconds since the display appeared; stops while a finished scan waits outside planning. */
function useElapsed(frozen: boolean): string {
  const [seconds, setSeconds] = useState(0);
  const frozenRef = useRef(frozen);
  frozenRef.current = frozen;
  useEffect(() => {
    const timer = setInterval(() => {
      if (!frozenRef.current) setSeconds((s) => s + 1);
    }, 1000);
    return () => clearInterval(timer);
  }, []);
  return `${twoDigits(Math.floor(seconds / 60))}:${twoDigits(seconds % 60)}`;
}

export interface ScanProgressProps {
  scanner: ScannerView;
  phase: ProgressPhase;
  onStop?: () => Promise<boolean>;
  textConfigured: boolean;
  onStopped: () => void;
}

export function ScanProgress({ scanner, phase, onStop, textConfigured, onStopped }: ScanProgressProps) {
  const model = useMemo(() => buildProgressModel(scanner, phase), [scanner, phase]);
  const planning = phase === "planning";
  const elapsed = useElapsed(scanner.status === "completed" && !planning);
  const [dialog, setDialog] = useState(false);
  const [stopping, setStopping] = useState(false);
  const shown = planning ? 100 : model.progressPercent;
  const completedIds = new Set(model.recentCompletedItems);

  const stop = async () => {
    if (!onStop) return;
    setStopping(true);
    try {
      if (await onStop()) {
        setDialog(false);
        onStopped();
      }
    } finally {
      setStopping(false);
    }
  };

  return (
    <section className="scan-progress" data-testid="scan-progress">
      <header className="scan-head">
        <div>
          <div className="scan-chips">
            <span className="qv-chip is-accent">{planning ? "方案生成中" : model.eyebrow}</span>
            <span className="qv-chip">{model.stageLabel}</span>
          </div>
          <h2>{model.title}</h2>
        </div>
        <div className="scan-facts">
          <div>
            <span className="muted">{planning ? "待整理文件" : "分析进度"}</span>
            <strong>{model.countLabel}</strong>
          </div>
          <div>
            <span className="muted">已用时间</span>
            <strong>{elapsed}</strong>
          </div>
          {onStop && (
            <button type="button" className="qv-button" disabled={stopping} onClick={() => setDialog(true)}>
              {stopping ? "正在停止" : planning ? "停止并结束任务" : "停止扫描"}
            </button>
          )}
        </div>
      </header>
      <div className="scan-bar-row">
        <div className="ws-bar">
          <div className="ws-bar-fill" style={{ width: `${Math.max(shown, 4)}%` }} />
        </div>
        <span>{Math.round(shown)}%</span>
      </div>
      <div className="scan-panels">
        <div className="scan-left">
          <span className="muted">{planning ? "方案规划中" : "当前正在分析"}</span>
          <div className="scan-current">
            <h3>{planning ? "整理方案生成中" : model.currentHeading}</h3>
            <span className="qv-chip">{model.progressText ?? model.countLabel}</span>
            <p className="scan-description">{model.description}</p>
            <p>
              {planning
                ? "文件较多或模型分析较深时需要多等一会。你可以先最小化窗口，方案准备好后会通过系统通知提醒。"
                : (model.backendMessage ?? model.batchDetail)}
            </p>
            <dl className="scan-dl">
              <div>
                <dt>已发现文件</dt>
                <dd>{model.discoveredLabel}</dd>
              </div>
              <div>
                <dt>当前状态</dt>
                <dd>{planning ? "正在规划方案" : "正在只读分析"}</dd>
              </div>
            </dl>
          </div>
          <div className="scan-note">
            <strong>可以先最小化等待</strong>
            <p>文件较多时会自动在后台规划；方案完成后，Quorvane 会通过系统通知提醒你回来查看结果。</p>
          </div>
          <div className="scan-note">
            <strong>只读安全说明</strong>
            <p>扫描阶段只读取文件信息和必要摘要，不会移动或改写原文件。真正移动前还会先做安全检查。</p>
          </div>
        </div>
        <div className="scan-right">
          <div className="scan-right-head">
            <strong>{planning ? "生成状态" : "扫描记录"}</strong>
            <span className="muted">{model.countLabel}</span>
          </div>
          <ul className="scan-log" data-testid="scan-log">
            {model.scanLogItems.length > 0 ? (
              model.scanLogItems.map((item) => {
                const completed = completedIds.has(item) && isCompletedItem(item);
                return (
                  <li key={item.item_id || item.display_name}>
                    <KindIcon kind={scanKindOf(item)} />
                    <div>
                      <strong>{item.display_name}</strong>
                      <span className="muted">
                        {completed ? item.suggested_purpose || "已完成分析" : "等待分析结果"}
                      </span>
                      {completed && item.summary && <span className="scan-summary">{item.summary}</span>}
                    </div>
                  </li>
                );
              })
            ) : model.currentItem ? (
              <li>
                <Loader2 size={15} className="spin" aria-hidden />
                <div>
                  <strong>{model.currentItem}</strong>
                  <span className="muted">{model.progressText ?? "正在读取"}</span>
                </div>
              </li>
            ) : model.totalCount > 0 ? (
              [
                ["正在等待首批分析结果", `已发现 ${model.totalCount} 项`],
                ["已发现项目队列 2", "即将显示具体条目"],
                ["已发现项目队列 3", "即将显示具体条目"],
              ].map(([title, line]) => (
                <li key={title} className="is-placeholder">
                  <File size={15} aria-hidden />
                  <div>
                    <strong>{title}</strong>
                    <span className="muted">{line}</span>
                  </div>
                </li>
              ))
            ) : (
              <li className="is-placeholder">正在读取目录...</li>
            )}
          </ul>
        </div>
      </div>
      {!textConfigured && (
        <Link href="/settings" className="scan-unconfigured">
          <SettingsIcon size={16} aria-hidden />
          <div>
            <strong>未配置 AI 模型</strong>
            <p>当前仅支持读取目录结构，如需进行自动分类规划，请先在设置中配置文本模型。</p>
          </div>
        </Link>
      )}
      <ol className="scan-steps">
        {model.steps.map((step, index) => (
          <li key={step.id} className={`is-${step.state}`}>
            <span className="scan-step-badge">
              {step.state === "done" ? <Check size={12} aria-hidden /> : index + 1}
            </span>
            <div>
              <strong>{step.title}</strong>
              <span className="muted">{step.detail}</span>
            </div>
          </li>
        ))}
      </ol>
      <ConfirmDialog
        open={dialog}
        tone="danger"
        title="停止本次扫描？"
        description="停止后会结束当前整理任务并返回首页。这一轮不会继续生成整理建议。"
        confirmLabel="停止扫描"
        cancelLabel="继续扫描"
        busy={stopping}
        onConfirm={() => void stop()}
        onCancel={() => setDialog(false)}
      />
    </section>
  );
}

export interface ScopeSelectionProps {
  options: unknown[] | undefined;
  entries: SourceTreeEntry[];
  loading: boolean;
  readonly: boolean;
  onConfirm: (dirs: string[]) => void;
  onExit?: () => void;
}

export function ScopeSelection({ options, entries, loading, readonly, onConfirm, onExit }: ScopeSelectionProps) {
  const choices = useMemo(() => scopeOptionsOf(options), [options]);
  const [chosen, setChosen] = useState<string[]>([]);
  const key = choices.join("\n");
  useEffect(() => setChosen([]), [key]);
  const top = entries.filter((e) => {
    const p = normalizePath(e.source_relpath);
    return p && !p.includes("/");
  });
  const pending = top.filter((e) => !chosen.includes(normalizePath(e.source_relpath)));
  const toggle = (option: string) =>
    setChosen((now) => (now.includes(option) ? now.filter((o) => o !== option) : [...now, option]));
  const contained = (option: string) =>
    top.filter((e) => {
      const p = normalizePath(e.source_relpath);
      return p === option || p.startsWith(`${option}/`);
    }).length;

  return (
    <section className="scope" data-testid="scope-selection">
      <header>
        <span className="qv-chip is-accent">归入已有目录模式</span>
        <h2>选择用于归类的目标文件夹</h2>
        <p>请勾选那些已整理好的文件夹作为“目标”。未勾选的文件和文件夹将被识别并自动归入其中。</p>
        <div className="scope-count">
          已选目标 <strong>{chosen.length}</strong>
        </div>
      </header>
      <div className="scope-body">
        <div className="scope-grid-wrap">
          <div className="scope-grid-head">
            <span>可选文件夹 {choices.length} 个候选</span>
            <div>
              <button type="button" className="qv-button" onClick={() => setChosen([...choices])}>
                全选
              </button>
              <button type="button" className="qv-button" onClick={() => setChosen([])}>
                清空
              </button>
            </div>
          </div>
          {choices.length === 0 ? (
            <div className="scope-empty">
              <strong>当前根目录下没有可用的现有目录。</strong>
              <p>这个模式需要至少一个已有目录作为归类目标。请结束本次任务，回到首页改用“全量整理”模式重新开始。</p>
              {onExit && (
                <button type="button" className="qv-button" onClick={onExit}>
                  结束本次任务并返回首页
                </button>
              )}
            </div>
          ) : (
            <div className="scope-grid">
              {choices.map((option) => (
                <label key={option} className={`scope-card${chosen.includes(option) ? " is-chosen" : ""}`}>
                  <input type="checkbox" checked={chosen.includes(option)} onChange={() => toggle(option)} />
                  <span className="scope-name">{option}</span>
                  <span className="qv-chip">目标目录</span>
                  <span className="muted">已包含 {contained(option)} 项</span>
                </label>
              ))}
            </div>
          )}
        </div>
        <aside className="scope-side">
          <strong>归类规则说明</strong>
          <p>已勾选：作为目标目录（文件归入其中）</p>
          <p>未勾选：作为待整理对象（将被归类）</p>
          <button
            type="button"
            className="qv-button is-primary"
            disabled={loading || chosen.length === 0 || readonly}
            onClick={() => onConfirm(chosen)}
          >
            {loading ? "正在读取待整理项..." : `确认选择并继续 (${chosen.length})`}
          </button>
          <div className="scope-pending">
            <strong>待整理范围 {pending.length} 项</strong>
            {pending.length === 0 ? (
              <p className="muted">没有待整理项</p>
            ) : (
              <ul>
                {pending.map((e) => (
                  <li key={e.source_relpath}>
                    {["dir", "directory", "folder"].includes(String(e.entry_type)) ? (
                      <Folder size={13} aria-hidden />
                    ) : (
                      <File size={13} aria-hidden />
                    )}
                    <span>{e.display_name}</span>
                    <span className="muted">{normalizePath(e.source_relpath)}</span>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </aside>
      </div>
    </section>
  );
}
