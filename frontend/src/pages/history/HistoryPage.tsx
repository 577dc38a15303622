// The history page (/history): executions with a journal and open sessions,
// newest first, with status chips, a text filter, a search for where a file
// went, and the details of the selected entry on the right. `?entry_id=`
// selects its entry once per distinct value.

import { useCallback, useEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { CircleAlert, FileSearch, FolderOpen, History, Loader2, Trash2, X } from "lucide-react";
import { ConfirmDialog } from "../../components/Dialog";
import { RollbackDialog } from "../../components/RollbackDialog";
import { useApiClient } from "../../lib/api-context";
import type { HistoryEntry, JournalSummary, RollbackPreview, SessionSnapshot } from "../../lib/api-types";
import { openFolderFailureText, rollbackErrorMessage, toUserMessage } from "../../lib/errors";
import { clearActiveRouteForSession, HISTORY_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import {
  historyDeleteTexts,
  historyEntryKind,
  historyEntryLabel,
  isActiveHistoryEntry,
} from "../../lib/history-entries";
import { formatShortDateTime } from "../../lib/labels";
import { displayNameOfPath } from "../../lib/path-text";
import { useRouter } from "../../router";
import { DetailHeader, ExecutionReport, TaskCard } from "./HistoryDetails";
import {
  chipCounts,
  FILTER_CHIPS,
  folderOfPath,
  matchIsGone,
  matchStatusBadge,
  shortenPath,
  type RollbackResult,
} from "./history-model";
import { useFileSearch } from "./useFileSearch";
import { useHistoryList } from "./useHistoryList";
import "./history.css";

type Detail = { id: string; journal: JournalSummary | null; snapshot: SessionSnapshot | null };

function dotTone(entry: HistoryEntry): string {
  const kind = historyEntryKind(entry);
  if (kind === "active") return "active";
  if (kind === "rolled_back") return "muted";
  if (kind === "partial_failure" || kind === "rollback_partial_failure") return "warning";
  return "success";
}

export function HistoryPage() {
  const { search, navigate } = useRouter();
  const client = useApiClient();
  const list = useHistoryList(client);
  const files = useFileSearch(client);
  const entryId = new URLSearchParams(search).get("entry_id");

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const handledEntryId = useRef<string | null>(null);
  const lastEntryParam = useRef<string | null>(entryId);
  const [detail, setDetail] = useState<Detail | null>(null);
  const [detailLoading, setDetailLoading] = useState(false);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [detailFilter, setDetailFilter] = useState("");
  const [rollingBack, setRollingBack] = useState(false);
  const [rollbackPrecheck, setRollbackPrecheck] = useState<RollbackPreview | null>(null);
  const [rollbackResult, setRollbackResult] = useState<RollbackResult | null>(null);
  const detailTicket = useRef(0);

  const { history, filteredHistory } = list;
  const selected =
    (selectedId &&
      (filteredHistory.find((e) => e.execution_id === selectedId) ??
        history.find((e) => e.execution_id === selectedId))) ||
    null;
  const selectedActive = selected ? isActiveHistoryEntry(selected) : null;

  // Selection by the address, then by the visible list.
  useEffect(() => {
    if (entryId !== lastEntryParam.current) {
      lastEntryParam.current = entryId;
      if (entryId !== handledEntryId.current) handledEntryId.current = null;
    }
    let current = selectedId;
    if (history.length > 0 && entryId && handledEntryId.current !== entryId) {
      if (history.some((entry) => entry.execution_id === entryId)) current = entryId;
      handledEntryId.current = entryId;
    }
    if (filteredHistory.length === 0) {
      current = null;
    } else if ((!entryId || current === entryId) && !filteredHistory.some((entry) => entry.execution_id === current)) {
      current = filteredHistory[0].execution_id;
    }
    if (current !== selectedId) setSelectedId(current);
  }, [entryId, history, filteredHistory, selectedId]);

  const loadDetail = useCallback(
    async (entry: HistoryEntry, keepRollbackResult = false) => {
      const ticket = ++detailTicket.current;
      setDetailLoading(true);
      setDetailError(null);
      if (!keepRollbackResult) setRollbackResult(null);
      try {
        const next: Detail = isActiveHistoryEntry(entry)
          ? {
              id: entry.execution_id,
              journal: null,
              snapshot: (await client.getSession(entry.execution_id)).session_snapshot,
            }
          : { id: entry.execution_id, journal: await client.getJournal(entry.execution_id), snapshot: null };
        // another entry was selected meanwhile: this answer belongs to it no more
        if (ticket === detailTicket.current) setDetail(next);
      } catch (caught) {
        console.error(caught);
        if (ticket === detailTicket.current) {
          setDetail(null);
          setDetailError(toUserMessage(caught, "读取记录详情失败，请稍后再试。"));
        }
      } finally {
        if (ticket === detailTicket.current) setDetailLoading(false);
      }
    },
    [client],
  );

  const selectedRef = useRef<HistoryEntry | null>(null);
  selectedRef.current = selected;
  useEffect(() => {
    setDetail(null);
    setDetailFilter("");
    setDetailError(null);
    const entry = selectedRef.current;
    if (!entry) {
      detailTicket.current++;
      setDetailLoading(false);
      return;
    }
    void loadDetail(entry);
  }, [selected?.execution_id, selectedActive, loadDetail]);

  useEffect(() => {
    writeStoredContext(HISTORY_CONTEXT_KEY, { detail: selected ? historyEntryLabel(selected) : "历史记录" });
  }, [selected]);

  const startRollback = async () => {
    if (!selected || !detail?.journal) return;
    setRollingBack(true);
    list.setError(null);
    try {
      const answer = await client.rollback(selected.execution_id, false);
      if (answer.rollback_precheck) setRollbackPrecheck(answer.rollback_precheck);
    } catch (caught) {
      list.setError(rollbackErrorMessage(caught, "回退过程中发生错误。"));
    } finally {
      setRollingBack(false);
    }
  };

  const confirmRollback = async () => {
    if (!selected) return;
    const shown = rollbackPrecheck;
    setRollingBack(true);
    list.setError(null);
    try {
      const answer = await client.rollback(selected.execution_id, true);
      setRollbackPrecheck(null);
      const report = answer.session_snapshot?.rollback_report;
      setRollbackResult({
        successCount: typeof report?.success_count === "number" ? report.success_count : null,
        // the items to put back, not the removal of the folders the run made
        attemptedCount: shown ? shown.actions.filter((action) => action.type === "MOVE").length : null,
        failureCount: report?.failure_count ?? 0,
      });
      await list.loadHistory();
      await loadDetail(selected, true);
    } catch (caught) {
      list.setError(rollbackErrorMessage(caught, "回退过程中发生错误。"));
    } finally {
      setRollingBack(false);
    }
  };

  const pendingEntry = list.pendingDeleteId
    ? history.find((entry) => entry.execution_id === list.pendingDeleteId)
    : null;
  const deleteTexts = historyDeleteTexts(pendingEntry);
  const confirmDelete = async () => {
    const wasActive = pendingEntry ? isActiveHistoryEntry(pendingEntry) : false;
    const deleted = await list.confirmDelete();
    if (!deleted) return;
    if (wasActive) clearActiveRouteForSession(deleted);
    if (deleted === selectedId) {
      setSelectedId(null);
      setDetail(null);
    }
  };

  const showMatch = (executionId: string) => {
    list.setQuery("");
    list.setFilter("all");
    setSelectedId(executionId);
    navigate(`/history?entry_id=${encodeURIComponent(executionId)}`);
  };

  const counts = chipCounts(history);
  const loadedDetail = detail && selected && detail.id === selected.execution_id ? detail : null;

  return (
    <div className="history-page">
      <aside className="history-sidebar">
        <h1>
          <History size={18} aria-hidden />
          整理历史记录
        </h1>
        <div className="history-chips" role="tablist">
          {FILTER_CHIPS.map((chip) => (
            <button
              key={chip.id}
              type="button"
              role="tab"
              aria-selected={list.filter === chip.id}
              className={list.filter === chip.id ? "history-chip is-active" : "history-chip"}
              onClick={() => list.setFilter(chip.id)}
            >
              {chip.label}
              <span className="history-chip-count">{counts[chip.id]}</span>
            </button>
          ))}
        </div>
        <input
          className="qv-input history-query"
          value={list.query}
          placeholder="搜索时间、路径或记录 ID..."
          onChange={(event) => list.setQuery(event.target.value)}
        />
        <FileSearchBox
          state={files}
          onOpenFolder={(path) => {
            const folder = folderOfPath(path);
            void client.openDir(folder).catch(() => list.setError(openFolderFailureText(folder)));
          }}
          onShow={showMatch}
        />
        <HistoryList
          entries={filteredHistory}
          loading={list.loading}
          failure={list.history.length === 0 ? list.error : null}
          selectedId={selectedId}
          onSelect={setSelectedId}
          onDelete={list.requestDelete}
        />
      </aside>
      <main className="history-detail">
        {!selected ? (
          <Placeholder />
        ) : detailError && !loadedDetail ? (
          <div className="history-detail-error">
            <CircleAlert size={22} aria-hidden />
            <h2>读取记录详情失败</h2>
            <p>{detailError}</p>
            <button
              type="button"
              className="qv-button"
              disabled={detailLoading}
              onClick={() => void loadDetail(selected)}
            >
              重试
            </button>
          </div>
        ) : !loadedDetail ? (
          <Placeholder />
        ) : (
          <>
            <DetailHeader entry={selected} journal={loadedDetail.journal} />
            {list.error && (
              <div className="qv-banner is-danger history-error-banner" role="alert">
                <CircleAlert size={18} aria-hidden />
                <div>
                  <strong>操作执行失败</strong>
                  <p>{list.error}</p>
                </div>
                <button
                  type="button"
                  className="qv-button is-ghost is-small"
                  aria-label="关闭"
                  onClick={() => list.setError(null)}
                >
                  <X size={14} aria-hidden />
                </button>
              </div>
            )}
            {detailLoading && <p className="history-muted">正在读取详情...</p>}
            {loadedDetail.snapshot && <TaskCard entry={selected} snapshot={loadedDetail.snapshot} />}
            {loadedDetail.journal && (
              <ExecutionReport
                entry={selected}
                journal={loadedDetail.journal}
                rollbackResult={rollbackResult}
                rollingBack={rollingBack}
                filter={detailFilter}
                setFilter={setDetailFilter}
                onRollback={() => void startRollback()}
              />
            )}
          </>
        )}
      </main>
      <RollbackDialog
        open={rollbackPrecheck !== null}
        precheck={rollbackPrecheck}
        busy={rollingBack}
        error={list.error}
        onConfirm={() => void confirmRollback()}
        onCancel={() => setRollbackPrecheck(null)}
      />
      <ConfirmDialog
        open={list.pendingDeleteId !== null}
        title={deleteTexts.title}
        description={deleteTexts.text}
        confirmLabel="确认删除"
        cancelLabel="取消"
        tone="danger"
        busy={list.deletingId !== null}
        onConfirm={() => void confirmDelete()}
        onCancel={list.cancelDelete}
      />
    </div>
  );
}

function Placeholder() {
  return (
    <div className="history-placeholder">
      <History size={28} aria-hidden />
      <h2>选择记录查看详情</h2>
      <p>在左侧列表中点击任意任务，即可查看其执行报告、变更明细或继续处理。</p>
    </div>
  );
}

function HistoryList({
  entries,
  loading,
  failure,
  selectedId,
  onSelect,
  onDelete,
}: {
  entries: HistoryEntry[];
  loading: boolean;
  /** Why nothing could be listed: a failed load is not "no records". */
  failure: string | null;
  selectedId: string | null;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 62,
    overscan: 8,
    getItemKey: (index) => entries[index].execution_id,
  });
  if (loading) return <p className="history-muted history-list-note">正在读取记录...</p>;
  if (entries.length === 0 && failure)
    return (
      <p className="history-list-note is-error" role="alert">
        {failure}
      </p>
    );
  if (entries.length === 0) return <p className="history-muted history-list-note">没有发现记录</p>;
  return (
    <div className="history-list" ref={scroller} data-testid="history-list">
      <div style={{ height: rows.getTotalSize(), position: "relative" }}>
        {rows.getVirtualItems().map((row) => {
          const entry = entries[row.index];
          const kind = historyEntryKind(entry);
          return (
            <div
              key={row.key}
              ref={rows.measureElement}
              data-index={row.index}
              className="history-row-slot"
              style={{ transform: `translateY(${row.start}px)` }}
            >
              <div
                role="button"
                tabIndex={0}
                data-entry-id={entry.execution_id}
                aria-current={entry.execution_id === selectedId}
                className={`history-row${entry.execution_id === selectedId ? " is-selected" : ""}${kind === "rolled_back" ? " is-dimmed" : ""}`}
                onClick={() => onSelect(entry.execution_id)}
                onKeyDown={(event) => {
                  if (event.key === "Enter" || event.key === " ") {
                    event.preventDefault();
                    onSelect(entry.execution_id);
                  }
                }}
              >
                <span className={`history-dot is-${dotTone(entry)}`} aria-hidden />
                <div className="history-row-text">
                  <div className="history-row-top">
                    <strong>{displayNameOfPath(entry.target_dir, entry.target_dir || "未指定目录")}</strong>
                    <span className="history-row-label">{historyEntryLabel(entry)}</span>
                  </div>
                  <div className="history-row-bottom">
                    <span title={entry.target_dir}>{shortenPath(entry.target_dir)}</span>
                    <span>{formatShortDateTime(entry.created_at)}</span>
                  </div>
                </div>
                <button
                  type="button"
                  className="history-row-delete"
                  title="删除"
                  aria-label="删除"
                  onClick={(event) => {
                    event.stopPropagation();
                    onDelete(entry.execution_id);
                  }}
                  onKeyDown={(event) => event.stopPropagation()}
                >
                  <Trash2 size={14} aria-hidden />
                </button>
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

function FileSearchBox({
  state,
  onOpenFolder,
  onShow,
}: {
  state: ReturnType<typeof useFileSearch>;
  onOpenFolder: (path: string) => void;
  onShow: (executionId: string) => void;
}) {
  const text = state.text.trim();
  return (
    <div className="history-file-search">
      <div className="history-file-input">
        <FileSearch size={14} aria-hidden />
        <input
          value={state.text}
          placeholder="找文件：输入文件名片段，查它现在在哪..."
          onChange={(event) => state.setText(event.target.value)}
        />
        {state.busy && <Loader2 size={14} className="spin" aria-hidden />}
      </div>
      {text && (
        <div className="history-file-results" data-testid="file-search-results">
          {state.error && <p className="qv-dialog-error">{state.error}</p>}
          {state.matches.map((match, index) => (
            <div key={`${match.execution_id}-${index}`} className="history-match">
              <div className="history-match-head">
                <strong>{match.display_name}</strong>
                <span className="qv-chip">{matchStatusBadge(match.status)}</span>
                {matchIsGone(match) && (
                  <span className="qv-chip is-warning" title="记录位置上已不存在，可能又被移动或删除">
                    原处已不在
                  </span>
                )}
              </div>
              <div className="history-muted">{formatShortDateTime(match.moved_at)}</div>
              {match.current_path && <div className="history-match-path">{match.current_path}</div>}
              <div className="history-match-actions">
                {match.current_path && (
                  <button
                    type="button"
                    className="qv-button is-small"
                    onClick={() => onOpenFolder(match.current_path!)}
                  >
                    <FolderOpen size={12} aria-hidden />
                    打开所在文件夹
                  </button>
                )}
                <button type="button" className="qv-button is-small" onClick={() => onShow(match.execution_id)}>
                  查看该次整理
                </button>
                {match.target_dir && (
                  <span className="history-muted">{"来自 " + displayNameOfPath(match.target_dir)}</span>
                )}
              </div>
            </div>
          ))}
          {state.total > state.matches.length && (
            <p className="history-muted">
              {"共 " + state.total + " 条匹配，仅显示最近 " + state.matches.length + " 条，请输入更具体的文件名。"}
            </p>
          )}
          {!state.busy && !state.error && state.matches.length === 0 && state.searched === text && (
            <p className="history-muted">{"整理记录中没有匹配「" + text + "」的文件。"}</p>
          )}
        </div>
      )}
    </div>
  );
}
