// The right pane of the history page: the task card of an open session and
// the execution report of a finished one.

import { ArrowRight, CircleAlert, RotateCcw, X } from "lucide-react";
import type { HistoryEntry, JournalSummary, SessionSnapshot } from "../../lib/api-types";
import { describeSessionError } from "../../lib/errors";
import {
  historyEntryLabel,
  historyEntryLink,
  historyEntryReadonlyLink,
  isActiveHistoryEntry,
} from "../../lib/history-entries";
import { journalCounts, restoredCount } from "../../lib/journal-counts";
import { formatShortDateTime } from "../../lib/labels";
import { displayNameOfPath } from "../../lib/path-text";
import { Link } from "../../router";
import {
  canRollBackJournal,
  DETAIL_LIMIT,
  DETAIL_ROW_CHIPS,
  detailItems,
  detailRowKind,
  filterDetailItems,
  pathRelativeToRoot,
  rollbackBanner,
  taskCardTexts,
  type RollbackResult,
} from "./history-model";

function Counter({
  label,
  value,
  caption,
  tone,
}: {
  label: string;
  value: number | string;
  caption: string;
  tone?: string;
}) {
  return (
    <div className={`history-counter${tone ? ` is-${tone}` : ""}`}>
      <span className="history-counter-label">{label}</span>
      <strong>{value}</strong>
      <span className="history-counter-caption">{caption}</span>
    </div>
  );
}

export function DetailHeader({ entry, journal }: { entry: HistoryEntry; journal: JournalSummary | null }) {
  const active = isActiveHistoryEntry(entry);
  return (
    <header className="history-detail-header">
      <div>
        <span className="history-detail-kind">{active ? "任务记录" : "执行结果"}</span>
        <h2>{displayNameOfPath(entry.target_dir, entry.target_dir || "未指定目录")}</h2>
        <p className="history-detail-path">{entry.target_dir}</p>
      </div>
      <div className="history-detail-badges">
        <span className={`qv-chip is-${active ? "accent" : "success"}`}>{historyEntryLabel(entry)}</span>
        {!active && canRollBackJournal(journal) && <span className="qv-chip">支持回退</span>}
      </div>
    </header>
  );
}

export function TaskCard({ entry, snapshot }: { entry: HistoryEntry; snapshot: SessionSnapshot }) {
  const stage = (snapshot.stage || entry.status || "").toLowerCase();
  const texts = taskCardTexts(stage);
  const stats = snapshot.plan_snapshot?.stats ?? {};
  // the items that still wait for the user: those in the review area and those without a place
  const unresolved = (stats.review_count ?? 0) + (stats.unresolved_count ?? 0);
  return (
    <section className="history-task-card" data-testid="history-task-card">
      <div className="history-task-head">
        <span className="qv-chip is-accent">进行中</span>
        <span>{"已规划 " + (stats.move_count ?? 0) + " 个整理项"}</span>
        <span className="history-muted">{"最后更新于 " + formatShortDateTime(snapshot.updated_at)}</span>
      </div>
      <h3>{texts.title}</h3>
      <p>{texts.text}</p>
      <div className="history-counters">
        <Counter label="待移动文件" value={stats.move_count ?? 0} caption="已识别并规划落点" />
        <Counter label="目标归档目录" value={stats.directory_count ?? 0} caption="涉及的目标文件夹" />
        <Counter
          label="待确认复核"
          value={unresolved}
          caption={unresolved > 0 ? "需人工确认分类" : "已全部明确分类"}
          tone={unresolved > 0 ? "warning" : "success"}
        />
      </div>
      {snapshot.summary && (
        <div className="history-summary">
          <h4>整理方案概述</h4>
          <p>{snapshot.summary}</p>
        </div>
      )}
      {snapshot.last_error && (
        <div className="qv-banner is-danger">
          <CircleAlert size={18} aria-hidden />
          <div>
            <strong>上次任务中断</strong>
            <p>{describeSessionError(snapshot.last_error)}</p>
          </div>
        </div>
      )}
      <div className="history-task-actions">
        <Link className="qv-button is-primary" href={historyEntryLink(entry)}>
          {texts.primary}
        </Link>
        <Link className="qv-button" href={historyEntryReadonlyLink(entry)}>
          只读查看
        </Link>
      </div>
    </section>
  );
}

export interface ExecutionReportProps {
  entry: HistoryEntry;
  journal: JournalSummary;
  rollbackResult: RollbackResult | null;
  rollingBack: boolean;
  filter: string;
  setFilter: (text: string) => void;
  onRollback: () => void;
}

export function ExecutionReport({
  entry,
  journal,
  rollbackResult,
  rollingBack,
  filter,
  setFilter,
  onRollback,
}: ExecutionReportProps) {
  const all = detailItems(journal);
  const kept = filterDetailItems(all, filter);
  const shown = kept.slice(0, DETAIL_LIMIT);
  const undone = (entry.status ?? "").trim().toLowerCase() === "rolled_back";
  // The folders the run made and the items left in place are no executed files.
  const tally = journalCounts(journal);
  // Once the journal is read again after the rollback, its restored files stand for the report's steps.
  const banner =
    rollbackResult &&
    rollbackBanner({ ...rollbackResult, successCount: restoredCount(journal) ?? rollbackResult.successCount });
  return (
    <section className="history-report" data-testid="history-report">
      {banner && (
        <div
          className={`qv-banner ${rollbackResult.failureCount > 0 ? "is-warning" : "is-success"}`}
          data-testid="history-rollback-banner"
        >
          <RotateCcw size={18} aria-hidden />
          <div>
            <strong>{banner.title}</strong>
            <p>{banner.text}</p>
          </div>
        </div>
      )}
      <div className="history-counters">
        <Counter label="已整理项" value={tally.executed} caption="实际执行文件数" />
        <Counter label="整理成功" value={tally.moved} caption="已成功移动并归档" tone="success" />
        {tally.failures ? (
          <Counter label="整理失败" value={tally.failures} caption="发生冲突或权限问题" tone="danger" />
        ) : (
          <Counter label="失败项" value="0" caption={tally.notMoved > 0 ? "没有移动失败" : "全部顺利完成"} />
        )}
        {tally.notMoved > 0 && (
          <Counter label="未移动" value={tally.notMoved} caption="计划移动但被跳过" tone="warning" />
        )}
      </div>
      <div className="history-report-head">
        <h3>变更执行明细</h3>
        {!rollbackResult && canRollBackJournal(journal) && (
          <button type="button" className="qv-button is-danger" onClick={onRollback} disabled={rollingBack}>
            <RotateCcw size={14} aria-hidden className={rollingBack ? "spin" : undefined} />
            回退执行
          </button>
        )}
      </div>
      {all.length > 0 && (
        <div className="history-detail-filter">
          <input
            className="qv-input"
            value={filter}
            placeholder="过滤明细文件名或路径..."
            onChange={(event) => setFilter(event.target.value)}
          />
          {filter && (
            <button type="button" className="qv-button is-ghost is-small" onClick={() => setFilter("")}>
              <X size={12} aria-hidden />
              清除
            </button>
          )}
        </div>
      )}
      {kept.length > DETAIL_LIMIT && (
        <p className="history-muted">
          {"仅显示前 " + DETAIL_LIMIT + " 条，共 " + kept.length + " 条，可用上方检索缩小范围。"}
        </p>
      )}
      {all.length === 0 ? (
        <p className="history-empty">没有可显示的变更明细</p>
      ) : shown.length === 0 ? (
        <p className="history-empty">未检索到匹配的明细</p>
      ) : (
        <ul className="history-items">
          {shown.map((item, index) => {
            const kind = detailRowKind(item);
            const chip = DETAIL_ROW_CHIPS[kind];
            return (
              <li
                key={`${index}-${item.item_id ?? item.source}`}
                className={undone ? "is-undone" : undefined}
                data-row-kind={kind}
              >
                <span className="history-item-name">
                  {item.display_name}
                  {undone && <span className="history-undone-mark">[已撤销复原]</span>}
                  {chip && (
                    <span className={kind === "kept" ? "qv-chip" : "qv-chip is-warning"} title={item.message ?? ""}>
                      {chip}
                    </span>
                  )}
                </span>
                <span className="history-item-move">
                  <span title={item.source ?? ""}>{pathRelativeToRoot(item.source, journal.target_dir)}</span>
                  {kind !== "kept" && (
                    <>
                      <ArrowRight size={12} aria-hidden />
                      <span title={item.target ?? ""}>{pathRelativeToRoot(item.target, journal.target_dir)}</span>
                    </>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
