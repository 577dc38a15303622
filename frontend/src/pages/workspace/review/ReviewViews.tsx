// The views that carry a session from its precheck to its result: the
// review with the execute confirmation, the execution screen, the result
// with cleanup and rollback, the empty-folder state and the interrupted
// scan. They draw the controller's state and call only its operations; in
// read-only mode they call none.

import { useEffect, useState, type ReactNode } from "react";
import {
  ArrowLeft,
  CircleAlert,
  CircleCheck,
  FolderOpen,
  Home,
  Loader2,
  Palette,
  RefreshCw,
  RotateCcw,
  ScanSearch,
  ShieldAlert,
  ShieldCheck,
  Sparkles,
  Trash2,
  TriangleAlert,
} from "lucide-react";
import { ConfirmDialog, TypedConfirmDialog } from "../../../components/Dialog";
import { PathDiff } from "../../../components/PathDiff";
import { RollbackDialog } from "../../../components/RollbackDialog";
import type { JournalSummary, RollbackPreview, SessionSnapshot } from "../../../lib/api-types";
import { displayNameOfPath, sourcePathOf } from "../../../lib/path-text";
import { sourceWasGone } from "../../../lib/journal-counts";
import {
  conflictTypeLabel,
  executeDialogModel,
  ISSUE_LABELS,
  isAssignmentMode,
  keptItems,
  moveRows,
  resultModel,
  reviewCounts,
  reviewTone,
  shouldLoadJournal,
  iconImportUrl,
} from "./review-model";
import { TreeCompare } from "./TreeCompare";
import type { LeafStatus, TreeFilter } from "./tree-model";
import "./review.css";

/** The controller state these views read (Part of the workspace controller's record). */
export interface ReviewState {
  snapshot: SessionSnapshot | null;
  journal: JournalSummary | null;
  journalLoading: boolean;
  journalError: string | null;
  loading: boolean;
  chatError: string | null;
}

/** The controller operations these views call. */
export interface ReviewActions {
  returnToPlanning(): Promise<unknown>;
  applyTargetConflictSuggestions(): Promise<unknown>;
  execute(): Promise<boolean>;
  prepareRollback(): Promise<RollbackPreview | null>;
  confirmRollback(): Promise<boolean>;
  cleanupEmptyDirs(): Promise<unknown>;
  openExplorer(path: string): Promise<unknown>;
  loadJournal(): Promise<unknown>;
}

export interface LocateRequest {
  itemIds: string[];
  filter?: "review";
}

export interface ReviewViewProps {
  state: ReviewState;
  actions: ReviewActions;
  readonly: boolean;
  onExit: () => void;
  onStartScan: () => void;
  onLocateIssue?: (request: LocateRequest) => void;
  navigate: (url: string) => void;
}

function Counts({ counts }: { counts: { label: string; value: number }[] }) {
  return (
    <div className="rv-counts">
      {counts.map((count) => (
        <div key={count.label} className="rv-count">
          <strong>{count.value}</strong>
          <span>{count.label}</span>
        </div>
      ))}
    </div>
  );
}

function EmptyCard({ title, text, children }: { title: string; text: string; children?: ReactNode }) {
  return (
    <section className="rv-empty" data-testid="rv-empty">
      <ScanSearch size={40} aria-hidden />
      <h2>{title}</h2>
      <p>{text}</p>
      {children && <div className="rv-empty-actions">{children}</div>}
    </section>
  );
}

/** Asks for the journal whenever the result view needs one and none is loaded, loading or failed. */
export function useJournalLoader(state: ReviewState, actions: ReviewActions): void {
  const wanted = shouldLoadJournal(state);
  useEffect(() => {
    if (wanted) void actions.loadJournal();
  }, [wanted]); // eslint-disable-line react-hooks/exhaustive-deps
}

// ---------------------------------------------------------------- review

export function ReviewView({ state, actions, readonly, onLocateIssue }: ReviewViewProps) {
  const snapshot = state.snapshot;
  const summary = snapshot?.precheck_summary ?? null;
  const items = snapshot?.plan_snapshot?.items ?? [];
  const slots = snapshot?.plan_snapshot?.target_slots ?? [];
  const [filter, setFilter] = useState<TreeFilter>("all");
  const [executeOpen, setExecuteOpen] = useState(false);
  const busy = state.loading;

  if (!summary) {
    return (
      <section className="rv-waiting">
        <Loader2 size={22} className="spin" aria-hidden />
        <p>正在检查移动风险...</p>
        {!readonly && (
          <button type="button" className="qv-button" disabled={busy} onClick={() => void actions.returnToPlanning()}>
            返回方案调整
          </button>
        )}
      </section>
    );
  }

  const { tone, headline } = reviewTone(summary);
  const rows = moveRows(summary, items, slots);
  const reviewRows = rows.filter((row) => row.toReview && !row.skip);
  const skippedRows = rows.filter((row) => row.skip);
  const kept = keptItems(summary, items);
  const blocking = (summary.blocking_errors ?? []).length > 0;
  const showIssues = blocking || (summary.warnings ?? []).length > 0 || skippedRows.length > 0 || reviewRows.length > 0;
  const skippedLeaf = (row: (typeof rows)[number]) => ({
    path: row.source,
    status: "skipped" as LeafStatus,
    entryType: row.entryType,
    chip: "将跳过",
    hint: row.skip ?? undefined,
  });
  const dialog = executeDialogModel(summary, items, snapshot?.strategy?.organize_method);

  const locate = async (itemIds: string[], severity: string) => {
    if (readonly) return;
    await actions.returnToPlanning();
    onLocateIssue?.({ itemIds, filter: severity === "review" ? "review" : undefined });
  };

  return (
    <div className="rv" data-testid="review-view">
      <section className={`rv-headline is-${tone}`}>
        {tone === "danger" ? (
          <ShieldAlert size={26} aria-hidden />
        ) : tone === "warning" ? (
          <TriangleAlert size={26} aria-hidden />
        ) : (
          <ShieldCheck size={26} aria-hidden />
        )}
        <h2>{headline}</h2>
        <Counts counts={reviewCounts(summary, items)} />
      </section>

      <section className="rv-card">
        <div className="rv-card-head">
          <h3>移动前后对照</h3>
          <span className="rv-note">执行前不会移动文件</span>
          {reviewRows.length > 0 && (
            <span className="rv-filters">
              <button
                type="button"
                className={filter === "all" ? "qv-button is-small is-primary" : "qv-button is-small"}
                onClick={() => setFilter("all")}
              >
                全部显示
              </button>
              <button
                type="button"
                className={filter === "review" ? "qv-button is-small is-primary" : "qv-button is-small"}
                onClick={() => setFilter("review")}
              >
                {"仅看待确认 (" + reviewRows.length + ")"}
              </button>
            </span>
          )}
        </div>
        <TreeCompare
          filter={filter}
          before={{
            title: "整理前目录树",
            leaves: rows.map((row) => (row.skip ? skippedLeaf(row) : { path: row.source, entryType: row.entryType })),
            emptyText: "当前没有可检查的原始路径。",
          }}
          after={{
            title: "整理后目录树",
            // a skipped move stays where it is
            leaves: rows.map((row) =>
              row.skip
                ? skippedLeaf(row)
                : row.toReview
                  ? { path: "Review/" + row.name, status: "review" as LeafStatus, entryType: row.entryType }
                  : { path: row.target, status: "pending" as LeafStatus, entryType: row.entryType },
            ),
            folders: summary.mkdir_preview ?? [],
            emptyText: filter === "review" ? "没有需要留在待确认区的文件。" : "当前没有可展示的目标目录结构。",
          }}
        />
      </section>

      <section className="rv-card">
        <div className="rv-card-head">
          <h3>将要移动的项目</h3>
          <span className="rv-note">
            {rows.length + " 个条目" + (skippedRows.length > 0 ? "（其中 " + skippedRows.length + " 项将跳过）" : "")}
          </span>
        </div>
        <ul className="rv-moves">
          {rows.map((row) => (
            <li
              key={row.itemId || row.source}
              className={row.skip ? "rv-move is-skipped" : "rv-move"}
              data-item-id={row.itemId}
            >
              <div className="rv-move-head">
                <strong>{row.name}</strong>
                {row.skip && (
                  <span className="qv-chip is-warning" title={row.skip}>
                    将跳过
                  </span>
                )}
                {row.important.length > 0 && (
                  <span className="qv-chip is-danger" title={row.important.join("\n")}>
                    重要变动
                  </span>
                )}
                <span className={row.toReview ? "qv-chip is-review" : "qv-chip is-accent"}>
                  {row.toReview ? "待确认区" : row.slotName}
                </span>
              </div>
              <PathDiff source={row.source} target={row.target} targetKind={row.targetKind} isReview={row.isReview} />
              {row.skip && <p className="rv-skip-note">{"将跳过（留在原地）：" + row.skip}</p>}
            </li>
          ))}
        </ul>
      </section>

      {kept.length > 0 && (
        <section className="rv-card">
          <div className="rv-card-head">
            <h3>保留在原位的项目</h3>
            <span className="rv-note">{kept.length + " 个条目"}</span>
          </div>
          <p className="rv-muted">未命中任何目标分类规则，整理时将安全保留在源文件夹中不变</p>
          <ul className="rv-plain">
            {kept.map((item) => (
              <li key={item.item_id}>
                <strong>{item.display_name}</strong>
                <span className="rv-muted">
                  {"源路径：" + sourcePathOf(item.source_relpath, snapshot?.source_origins)}
                </span>
                <span className="qv-chip">保留在原地</span>
              </li>
            ))}
          </ul>
        </section>
      )}

      {(summary.target_conflict_suggestions ?? []).length > 0 && (
        <section className="rv-card" data-testid="review-conflicts">
          <div className="rv-card-head">
            <h3>同名冲突建议</h3>
            {!readonly && (
              <button
                type="button"
                className="qv-button is-small"
                disabled={busy}
                onClick={() => void actions.applyTargetConflictSuggestions()}
              >
                应用冲突建议
              </button>
            )}
          </div>
          {summary.target_conflict_suggestions.map((suggestion, index) => (
            <div key={index} className="rv-conflict">
              <div className="rv-move-head">
                <span className="qv-chip is-warning">{conflictTypeLabel(suggestion.type)}</span>
                <strong>{suggestion.target}</strong>
                <span className="rv-muted">{suggestion.items.length + " 项"}</span>
              </div>
              <ul className="rv-plain">
                {suggestion.items.map((item) => (
                  <li key={item.item_id}>
                    <strong>{item.display_name || item.source}</strong>
                    <span className="rv-muted">{item.source}</span>
                    <span>{"建议目标 " + item.suggested_target}</span>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </section>
      )}

      {showIssues && (
        <section className="rv-card" data-testid="review-issues">
          <h3>执行前提醒</h3>
          <ul className="rv-issues">
            {(summary.issues ?? []).map((issue) => (
              <li key={issue.id} className={`is-${issue.severity}`}>
                <span
                  className={`qv-chip is-${issue.severity === "blocking" ? "danger" : issue.severity === "warning" ? "warning" : "accent"}`}
                >
                  {ISSUE_LABELS[issue.severity] ?? issue.severity}
                </span>
                <span className="rv-issue-text">{issue.message}</span>
                {(issue.related_item_ids ?? []).length > 0 && (
                  <button
                    type="button"
                    className="qv-button is-small"
                    disabled={readonly || busy}
                    onClick={() => void locate(issue.related_item_ids, issue.severity)}
                  >
                    定位问题
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}

      <footer className="rv-footer">
        <div>
          <strong>{readonly ? "安全检查记录" : "确认开始移动？"}</strong>
          <p>
            {readonly
              ? "当前只能查看记录，不能修改执行状态。"
              : blocking
                ? "发现必须先解决的问题，暂不能执行。"
                : "整理执行后支持随时一键安全还原。"}
          </p>
        </div>
        {!readonly && (
          <div className="rv-footer-actions">
            <button type="button" className="qv-button" disabled={busy} onClick={() => void actions.returnToPlanning()}>
              <ArrowLeft size={14} aria-hidden />
              返回修改
            </button>
            <button
              type="button"
              className="qv-button is-primary"
              disabled={busy || blocking}
              onClick={() => setExecuteOpen(true)}
            >
              开始移动文件
            </button>
          </div>
        )}
      </footer>

      <TypedConfirmDialog
        open={executeOpen && !readonly}
        title="确认开始移动文件？"
        description={dialog.description}
        confirmLabel="开始移动"
        cancelLabel="再看看"
        tone="primary"
        busy={busy}
        word={dialog.verificationText}
        placeholder="请输入大写 YES 确认执行"
        onConfirm={async () => {
          try {
            await actions.execute();
          } finally {
            setExecuteOpen(false);
          }
        }}
        onCancel={() => setExecuteOpen(false)}
      >
        <dl className="rv-dialog-rows">
          {dialog.rows.map((row) => (
            <div key={row.label}>
              <dt>{row.label}</dt>
              <dd>{row.value}</dd>
            </div>
          ))}
        </dl>
      </TypedConfirmDialog>
    </div>
  );
}

// ---------------------------------------------------------------- execution

export function ExecutionScreen({ rollingBack }: { rollingBack: boolean }) {
  const texts = rollingBack
    ? [
        "正在撤销整理变动",
        "正在还原本次整理",
        "正在按记录恢复文件原始路径并清理空目录，请不要关闭窗口。",
        "还原过程严格校验源路径完整性",
      ]
    : [
        "正在安全写入目标目录",
        "正在执行整理",
        "正在将文件移动至目标分类目录，完成后将自动打开整理结果。",
        "操作完成支持随时一键安全还原",
      ];
  return (
    <section className="rv-execution" data-testid="execution-screen">
      <span className="qv-chip is-accent">{texts[0]}</span>
      <Loader2 size={34} className="spin" aria-hidden />
      <h2>{texts[1]}</h2>
      <p>{texts[2]}</p>
      <footer>{texts[3]}</footer>
    </section>
  );
}

// ---------------------------------------------------------------- result

function useRollbackFlow(actions: ReviewActions, readonly: boolean) {
  const [checking, setChecking] = useState(false);
  const [precheck, setPrecheck] = useState<RollbackPreview | null>(null);
  const [failed, setFailed] = useState(false);
  const start = async () => {
    if (readonly || checking) return;
    setChecking(true);
    try {
      const answer = await actions.prepareRollback();
      if (answer) {
        setFailed(false);
        setPrecheck(answer);
      }
    } finally {
      setChecking(false);
    }
  };
  const confirm = async () => {
    const ok = await actions.confirmRollback();
    if (ok) setPrecheck(null);
    setFailed(!ok);
  };
  return { checking, precheck, failed, start, confirm, cancel: () => setPrecheck(null) };
}

export function ResultView({ state, actions, readonly, onExit, navigate }: ReviewViewProps) {
  const snapshot = state.snapshot;
  const journal = state.journal;
  const busy = state.loading;
  const targetDir = snapshot?.target_dir ?? journal?.target_dir ?? "";
  const rollback = useRollbackFlow(actions, readonly);
  const [filter, setFilter] = useState<TreeFilter>("all");
  const [cleanupOpen, setCleanupOpen] = useState(false);
  const [cleaning, setCleaning] = useState(false);

  if (!journal) {
    if (state.journalError) {
      return (
        <section className="rv-error" data-testid="journal-error">
          <CircleAlert size={26} aria-hidden />
          <h2>读取执行记录失败</h2>
          <p>{state.journalError}</p>
          <div className="rv-empty-actions">
            <button type="button" className="qv-button" onClick={() => void actions.loadJournal()}>
              <RefreshCw size={14} aria-hidden />
              重试读取
            </button>
            <button type="button" className="qv-button" onClick={onExit}>
              返回首页
            </button>
          </div>
        </section>
      );
    }
    if (state.journalLoading || shouldLoadJournal(state)) {
      return (
        <section className="rv-waiting">
          <Loader2 size={22} className="spin" aria-hidden />
        </section>
      );
    }
    return <EmptyCard title="这里暂时还没有可显示的结果。" text="" />;
  }

  const model = resultModel(journal, targetDir, snapshot ?? { rollback_report: null });
  const report = snapshot?.rollback_report ?? null;
  const assignment = isAssignmentMode(snapshot?.strategy?.organize_method);
  const cleanupCount = snapshot?.execution_report?.cleanup_candidate_count ?? 0;
  const baseLabel = displayNameOfPath(targetDir) || "当前目录";
  const noRollback = model.movedAnything ? undefined : "本次没有移动任何文件，无需还原";

  return (
    <div className="rv" data-testid="result-view">
      <section
        className={`rv-headline is-${report ? (report.failure_count > 0 ? "warning" : "success") : model.needsAttention ? "warning" : "success"}`}
      >
        {report ? <RotateCcw size={26} aria-hidden /> : <CircleCheck size={26} aria-hidden />}
        <div>
          <h2>{model.headline.title}</h2>
          {model.headline.text && <p>{model.headline.text}</p>}
          <p className="rv-muted">{targetDir}</p>
        </div>
        <Counts counts={model.counts} />
      </section>

      {model.hasFailures && model.movedAnything && !readonly && (
        <section className="qv-banner is-warning">
          <TriangleAlert size={18} aria-hidden />
          <div>
            <strong>部分文件未能移动，建议先还原</strong>
            <p>
              {"本次整理有 " +
                model.tally.failures +
                " 个项目执行失败，目录现在处于部分整理状态。一键还原会把已移动的 " +
                model.tally.moved +
                " 个项目放回原位，之后可以排查失败原因再重新整理。"}
            </p>
          </div>
          <button
            type="button"
            className="qv-button is-danger"
            disabled={busy || rollback.checking}
            onClick={() => void rollback.start()}
          >
            {rollback.checking ? "正在检查..." : "一键还原本次整理"}
          </button>
        </section>
      )}

      {model.iconFolders.length > 0 && !report && (
        <section className="rv-card rv-offer">
          <Palette size={22} aria-hidden />
          <div>
            <strong>为整理后的目录美化图标？</strong>
            <p>可以把本次新建出来的目录直接带入“图标工坊”，继续生成并应用更有辨识度的文件夹图标。</p>
          </div>
          <button
            type="button"
            className="qv-button"
            disabled={busy}
            onClick={() => navigate(iconImportUrl(model.iconFolders))}
          >
            <Sparkles size={14} aria-hidden />
            去生成文件夹图标
          </button>
        </section>
      )}

      {assignment && model.archiveCards.length > 0 && (
        <section className="rv-card">
          <div className="rv-card-head">
            <h3>归档成果</h3>
            <span className="rv-note">{"已将文件分发至 " + model.archiveCards.length + " 个目录"}</span>
          </div>
          <div className="rv-archive">
            {model.archiveCards.map((card) => (
              <div key={card.name} className="rv-archive-card">
                <strong>{card.name}</strong>
                <span>{card.count + " 个文件"}</span>
                <button
                  type="button"
                  className="qv-button is-small is-ghost"
                  title={"在文件管理器中打开 " + card.name}
                  onClick={() => void actions.openExplorer(card.path)}
                >
                  <FolderOpen size={14} aria-hidden />
                </button>
              </div>
            ))}
          </div>
        </section>
      )}

      <section className="rv-card">
        <div className="rv-card-head">
          <h3>整理前后变化</h3>
          <span className="rv-filters">
            {(
              [
                ["all", "全部"],
                ["failed", "失败 (" + model.failed.length + ")"],
                ["review", "待确认 (" + model.review.length + ")"],
              ] as [TreeFilter, string][]
            ).map(([id, label]) => (
              <button
                key={id}
                type="button"
                className={filter === id ? "qv-button is-small is-primary" : "qv-button is-small"}
                onClick={() => setFilter(id)}
              >
                {label}
              </button>
            ))}
          </span>
        </div>
        <TreeCompare
          filter={filter}
          onOpenFolder={(path) => void actions.openExplorer(path)}
          before={{
            title: "整理前目录树",
            leaves: model.before,
            basePath: targetDir,
            baseLabel,
            emptyText: "当前没有可展示的原始文件结构。",
          }}
          after={{
            title: "整理后目录树",
            leaves: model.after,
            folders: model.afterFolders,
            basePath: model.afterBase,
            baseLabel: displayNameOfPath(model.afterBase) || baseLabel,
            emptyText: "当前没有可展示的目标目录结构。",
          }}
        />
      </section>

      {model.notMoved.length > 0 && (
        <section className="rv-card" data-testid="result-not-moved">
          <div className="rv-card-head">
            <h3>未移动</h3>
            <span className="rv-note">{model.notMoved.length + " 项"}</span>
          </div>
          <p className="rv-muted">这些项目原计划移动，执行时被跳过，没有移动。</p>
          <ul className="rv-plain">
            {model.notMoved.map((item, index) => (
              <li key={index}>
                <strong>{item.display_name}</strong>
                <span className="rv-muted">{"目标 " + (item.target ?? "")}</span>
                <span>{"原因 " + (item.message ?? "")}</span>
                <span className="qv-chip">{sourceWasGone(item) ? "原位置已没有这个文件" : "原文件仍在原位置"}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {model.keptInPlace.length > 0 && (
        <section className="rv-card">
          <div className="rv-card-head">
            <h3>留在原地</h3>
            <span className="rv-note">{model.keptInPlace.length + " 项"}</span>
          </div>
          <p className="rv-muted">这些文件本次没有移动，原文件仍在原位置，原因如下。下次整理会再次评估。</p>
          <ul className="rv-plain">
            {model.keptInPlace.map((item, index) => (
              <li key={index}>
                <strong>{item.display_name}</strong>
                <span>{"原因 " + (item.message ?? "")}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {model.failed.length > 0 && (
        <section className="rv-card">
          <h3>失败项</h3>
          <ul className="rv-plain">
            {model.failed.map((item, index) => (
              <li key={index}>
                <strong>{item.display_name}</strong>
                <span className="rv-muted">{"目标 " + (item.target ?? "")}</span>
                <span>{"原因 " + (item.message ?? "")}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {model.review.length > 0 && (
        <section className="rv-card">
          <h3>待确认区</h3>
          <ul className="rv-plain">
            {model.review.map((item, index) => (
              <li key={index}>
                <strong>{item.display_name}</strong>
                <span className="rv-muted">{"目标 " + (item.target ?? "")}</span>
              </li>
            ))}
          </ul>
        </section>
      )}

      <footer className="rv-footer">
        <div className="rv-footer-actions">
          <button type="button" className="qv-button" disabled={busy} onClick={onExit}>
            <Home size={14} aria-hidden />
            返回首页
          </button>
          <button
            type="button"
            className="qv-button"
            disabled={busy}
            onClick={() => void actions.openExplorer(targetDir)}
          >
            <FolderOpen size={14} aria-hidden />
            打开整理目录
          </button>
        </div>
        {!readonly && !report && (
          <div className="rv-footer-actions">
            <button
              type="button"
              className="qv-button"
              title={cleanupCount > 0 ? "将检查并清理 " + cleanupCount + " 个空目录候选" : "当前没有可清理的空目录候选"}
              disabled={busy || cleaning || cleanupCount <= 0}
              onClick={() => setCleanupOpen(true)}
            >
              <Trash2 size={14} aria-hidden />
              {cleaning ? "正在清理..." : "清理空目录" + (cleanupCount > 0 ? " (" + cleanupCount + ")" : "")}
            </button>
            <button
              type="button"
              className="qv-button is-danger"
              title={noRollback}
              disabled={busy || rollback.checking || !model.movedAnything}
              onClick={() => void rollback.start()}
            >
              <RotateCcw size={14} aria-hidden />
              {rollback.checking ? "正在检查..." : "一键还原"}
            </button>
          </div>
        )}
      </footer>

      <ConfirmDialog
        open={cleanupOpen}
        title="确认清理空目录？"
        description={
          "将检查并清理本次整理后留下的 " +
          cleanupCount +
          " 个空目录候选。只会删除仍为空的目录；如果目录里已有新内容，会自动跳过。"
        }
        confirmLabel="开始清理"
        cancelLabel="先不清理"
        busy={busy || cleaning}
        onConfirm={async () => {
          setCleaning(true);
          try {
            await actions.cleanupEmptyDirs();
          } finally {
            setCleaning(false);
            setCleanupOpen(false);
          }
        }}
        onCancel={() => setCleanupOpen(false)}
      />
      <RollbackDialog
        open={rollback.precheck !== null}
        precheck={rollback.precheck}
        busy={busy}
        error={rollback.failed ? state.chatError : null}
        onConfirm={() => void rollback.confirm()}
        onCancel={rollback.cancel}
      />
    </div>
  );
}

// ---------------------------------------------------------------- empty states

export function EmptyFolderState({
  readonly,
  onExit,
  onStartScan,
}: Pick<ReviewViewProps, "readonly" | "onExit" | "onStartScan">) {
  return (
    <EmptyCard
      title="当前目录为空"
      text="这次扫描没有发现需要整理的内容。你可以返回首页，或在目录内容更新后重新扫描并重建方案。"
    >
      {!readonly && (
        <button type="button" className="qv-button is-primary" onClick={onStartScan}>
          重新扫描
        </button>
      )}
      <button type="button" className="qv-button" onClick={onExit}>
        返回首页
      </button>
    </EmptyCard>
  );
}

export function InterruptedScanState({
  readonly,
  onExit,
  onStartScan,
}: Pick<ReviewViewProps, "readonly" | "onExit" | "onStartScan">) {
  return (
    <EmptyCard
      title="扫描中断，尚未形成方案"
      text="这次任务还没有得到可确认的整理建议。建议先重新扫描，确认目录内容后再继续。"
    >
      {!readonly && (
        <button type="button" className="qv-button is-primary" onClick={onStartScan}>
          重新扫描
        </button>
      )}
      <button type="button" className="qv-button" onClick={onExit}>
        结束本次任务
      </button>
    </EmptyCard>
  );
}
