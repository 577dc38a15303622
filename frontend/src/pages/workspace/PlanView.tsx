// The plan preview: header and toolbar, the mapping list of the incremental
// mode, the tree before or after the moves (virtualised: a plan of ten
// thousand items keeps a bounded number of rows in the page), the queue of
// items that still need a decision, the edit dialog and the precheck footer.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { AlertTriangle, ChevronDown, ChevronRight, Loader2, Pencil, Search, ShieldCheck } from "lucide-react";
import type { PlanItem, PrecheckSummary, SourceOrigin, SourceTreeEntry, UpdateItemRequest } from "../../lib/api-types";
import { EditDialog } from "./EditDialog";
import { KindIcon } from "./KindIcon";
import {
  buildAfterTree,
  buildBeforeTree,
  canRunPrecheck,
  carryExpanded,
  conflictCount,
  CURRENT_DIR,
  filterEntries,
  filterItems,
  folderPaths,
  flattenTree,
  footerNotice,
  iconKindOf,
  itemName,
  itemsByPath,
  keepInReview,
  mainButton,
  statusChip,
  targetLabel,
  treeChip,
  typeChoices,
  typeLabelOf,
  isChanged,
  withAccepted,
  type Filters,
  type IndexedPlan,
  type PlanWithQueue,
  type StatusFilter,
  type TreeNode,
} from "./plan-model";
import { sourceFolderName, sourcePathOf, sourceRowPath } from "../../lib/path-text";

/** The tone of a tree row's status chip; the others stay grey. */
const TREE_CHIP_TONES: Record<string, string> = {
  待决策: "is-warning",
  需重确认: "is-warning",
  待核对: "is-accent",
  已保留: "is-success",
};

const collator = new Intl.Collator("zh-CN");
const ROW_HEIGHT = 34;
const NO_ENTRIES: SourceTreeEntry[] = [];
const NO_FOLDERS: string[] = [];

export interface FocusRequest {
  token: number;
  itemIds: string[];
  filter?: StatusFilter;
}

export interface PlanViewProps {
  /** The plan snapshot, derived once by the workspace (indexPlan). */
  base: IndexedPlan;
  stage: string;
  busy: boolean;
  syncing: boolean;
  preservingPreviousPlan: boolean;
  runKey: string | null;
  readonly: boolean;
  precheck: Partial<PrecheckSummary> | null | undefined;
  sourceEntries: SourceTreeEntry[] | undefined;
  /** The snapshot's source aliases: where an item of several sources really lies. */
  sourceOrigins?: SourceOrigin[];
  incrementalSelection: { target_directories?: unknown[]; pending_items_count?: number } | null | undefined;
  focusRequest?: FocusRequest | null;
  onPrecheck: () => void;
  onApplyConflicts: () => void;
  onUpdateItem: (change: UpdateItemRequest) => Promise<unknown>;
  onRestoreAi: (itemId: string) => void;
  /** The review items the user kept in the review area; the workspace holds them for the session. */
  accepted: ReadonlySet<string>;
  onAccepted: (change: (now: ReadonlySet<string>) => ReadonlySet<string>) => void;
}

const FILTER_NAMES: Record<Exclude<StatusFilter, "all">, string> = {
  changed: "已变更",
  unresolved: "未分配",
  review: "待确认",
  invalidated: "变动需确认",
};

function useDebounced<T>(value: T, ms: number): T {
  const [held, setHeld] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setHeld(value), ms);
    return () => clearTimeout(timer);
  }, [value, ms]);
  return held;
}

export function PlanView(props: PlanViewProps) {
  const incremental = props.base.incremental;
  const { accepted, onAccepted } = props;
  const plan = useMemo(() => withAccepted(props.base, accepted), [props.base, accepted]);
  const canPrecheck = canRunPrecheck(
    props.stage,
    plan.data.readiness.can_precheck,
    props.syncing,
    plan.pendingReview.length,
  );
  const readonly = props.readonly;

  const [mode, setMode] = useState<"before" | "after">(() =>
    props.stage === "planning" && props.syncing ? "before" : "after",
  );
  const [statusFilter, setStatusFilter] = useState<StatusFilter>("all");
  const [searchText, setSearchText] = useState("");
  const search = useDebounced(searchText, 200);
  const [typeFilter, setTypeFilter] = useState("all");
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Map<string, boolean>>(() => new Map());
  const [queueCollapsed, setQueueCollapsed] = useState(true);
  const searchRef = useRef<HTMLInputElement>(null);
  const queueRef = useRef<HTMLDivElement>(null);
  const treeScroll = useRef<HTMLDivElement>(null);

  // Accepted review ids only stay while the item is still in review.
  useEffect(() => {
    onAccepted((now) => {
      const still = new Set(plan.review.map((i) => i.item_id));
      const kept = new Set([...now].filter((id) => still.has(id)));
      return kept.size === now.size ? now : kept;
    });
  }, [plan.review, onAccepted]);

  // A new planner run while planning shows the tree before the moves, once per run.
  const lastRun = useRef<string | null>(props.syncing ? (props.runKey ?? "-") : null);
  useEffect(() => {
    if (props.stage !== "planning" || !props.syncing) return;
    const key = props.runKey ?? "-";
    if (key !== lastRun.current) {
      lastRun.current = key;
      switchMode("before");
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.stage, props.syncing, props.runKey]);

  const filters: Filters = { status: statusFilter, search, type: typeFilter };
  const byPath = useMemo(() => itemsByPath(props.base), [props.base]);
  const entries = props.sourceEntries ?? NO_ENTRIES;
  const filteredItems = useMemo(() => filterItems(plan, filters), [plan, statusFilter, search, typeFilter]); // eslint-disable-line react-hooks/exhaustive-deps
  const filteredEntries = useMemo(
    () => filterEntries(entries, plan, byPath, filters),
    [entries, plan, byPath, statusFilter, search, typeFilter],
  ); // eslint-disable-line react-hooks/exhaustive-deps
  // A fresh [] on every render would rebuild the whole tree on every render.
  const mkdirPreview = props.precheck?.mkdir_preview ?? NO_FOLDERS;
  const tree = useMemo(
    () =>
      mode === "before"
        ? buildBeforeTree(filteredEntries, byPath, entries)
        : buildAfterTree(filteredItems, plan, mkdirPreview, entries),
    [mode, filteredEntries, filteredItems, byPath, entries, plan, mkdirPreview],
  );
  const rows = useMemo(() => flattenTree(tree, expanded), [tree, expanded]);
  const types = useMemo(() => typeChoices(plan, entries), [plan, entries]);

  const treeRef = useRef<TreeNode[]>(tree);
  treeRef.current = tree;
  const switchMode = (next: "before" | "after") => {
    setMode((current) => {
      if (current === next) return current;
      const nextTree =
        next === "before"
          ? buildBeforeTree(filteredEntries, byPath, entries)
          : buildAfterTree(filteredItems, plan, mkdirPreview, entries);
      setExpanded((state) => carryExpanded(treeRef.current, state, nextTree));
      return next;
    });
  };

  const setAll = useCallback((open: boolean) => {
    setExpanded(new Map(folderPaths(treeRef.current).map((f) => [f.path, open])));
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      const key = event.key.toLowerCase();
      if (event.altKey && (key === "e" || event.code === "KeyE")) {
        event.preventDefault();
        setAll(true);
      } else if (event.altKey && (key === "c" || event.code === "KeyC")) {
        event.preventDefault();
        setAll(false);
      } else if (!event.altKey && key === "k") {
        event.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [setAll]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => treeScroll.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });

  // A new filter or view starts its list at the top. The virtualiser keeps the
  // offset of the last scroll event, so it is told too: a list that shrank
  // below the old offset would otherwise draw no rows at all.
  useLayoutEffect(() => {
    if (treeScroll.current) treeScroll.current.scrollTop = 0;
    virtualizer.scrollToOffset(0);
  }, [mode, statusFilter, search, typeFilter]); // eslint-disable-line react-hooks/exhaustive-deps

  // The queue is scrolled to once the filtered tree and the opened queue are drawn.
  const [queueVisit, setQueueVisit] = useState(0);
  useEffect(() => {
    if (queueVisit) queueRef.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [queueVisit]);

  const goToQueue = () => {
    setQueueCollapsed(false);
    const first: StatusFilter | null = plan.invalidated.length
      ? "invalidated"
      : plan.unresolved.length
        ? "unresolved"
        : plan.pendingReview.length
          ? "review"
          : null;
    if (first) setStatusFilter(first);
    setQueueVisit((n) => n + 1);
  };

  const openItem = (item: PlanItem) => {
    setSelected(item.item_id);
    if (readonly) return;
    setEditing(item.item_id);
    if (item.status === "invalidated" || item.status === "unresolved" || item.status === "review")
      setQueueCollapsed(false);
  };

  const keepAll = async () => {
    const { updates, accept } = keepInReview(plan);
    if (accept.length === 0) return;
    for (const id of updates) await props.onUpdateItem({ item_id: id, move_to_review: true });
    onAccepted((now) => new Set([...now, ...accept]));
    setQueueCollapsed(true);
  };

  // Focus requests from the review view.
  const focusToken = props.focusRequest?.token;
  useEffect(() => {
    const request = props.focusRequest;
    if (!request) return;
    if (request.filter) setStatusFilter(request.filter);
    if (request.itemIds[0]) setSelected(request.itemIds[0]);
    if (request.filter === "invalidated" || request.filter === "unresolved" || request.filter === "review")
      setQueueCollapsed(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusToken]);

  useEffect(() => {
    if (selected && !plan.allItems.some((i) => i.item_id === selected)) setSelected(null);
    if (editing && !plan.allItems.some((i) => i.item_id === editing)) setEditing(null);
  }, [plan, selected, editing]);

  const conflicts = conflictCount(props.precheck);
  const button = mainButton(plan, canPrecheck, props.busy, props.syncing);
  const editItem = editing ? (plan.allItems.find((i) => i.item_id === editing) ?? null) : null;
  const shownCount =
    mode === "before"
      ? `${filteredEntries.length} / ${entries.length}`
      : `${filteredItems.length} / ${plan.allItems.length}`;
  const selection = props.incrementalSelection;
  const targetPool = (selection?.target_directories ?? []).filter((t): t is string => typeof t === "string");
  const empty = rows.length === 0;

  return (
    <section className="plan-view" data-testid="plan-view">
      {props.syncing && props.preservingPreviousPlan && (
        <div className="plan-preserving">
          <Loader2 size={14} className="spin" aria-hidden />
          <strong>正在基于你的最新要求重算方案</strong>
          <span className="muted">当前显示的是上一版方案，新方案完成后会自动替换</span>
        </div>
      )}
      <header className="plan-head">
        <div className="plan-title">
          <span className="plan-name">方案预览</span>
          <span className="qv-chip is-accent" data-testid="plan-chip">
            {plan.queueCount > 0
              ? `待确认 ${plan.queueCount}`
              : canPrecheck
                ? "可进行检查"
                : props.syncing
                  ? "更新中"
                  : "等待检查"}
          </span>
          <span className="qv-chip">移动 {plan.data.stats.move_count}</span>
          {/* directory_count counts the plan's target folders, new or there already; the precheck names those it makes */}
          <span className="qv-chip">
            {incremental ? `留原位 ${plan.data.stats.unresolved_count}` : `目标目录 ${plan.data.stats.directory_count}`}
          </span>
        </div>
        <h2>{plan.queueCount > 0 ? "先处理待确认项，再核对目标结构" : "核对目标结构，确认后即可检查"}</h2>
        {incremental && selection && (
          <div className="plan-incremental">
            <span className="qv-chip">归入已有目录</span>
            <span>已选目标目录 {targetPool.length} 个</span>
            <span>待整理项 {selection.pending_items_count ?? 0} 个</span>
            <span className="muted">目标池：{targetPool.length ? targetPool.join("、") : "未设置"}</span>
          </div>
        )}
      </header>
      <div className="plan-toolbar">
        <div className="plan-switch" role="group">
          <button type="button" className={mode === "before" ? "is-on" : ""} onClick={() => switchMode("before")}>
            原始
          </button>
          <button type="button" className={mode === "after" ? "is-on" : ""} onClick={() => switchMode("after")}>
            建议
          </button>
        </div>
        <label className="plan-search">
          <Search size={14} aria-hidden />
          <input
            ref={searchRef}
            value={searchText}
            placeholder="搜索节点..."
            onChange={(e) => setSearchText(e.target.value)}
          />
          {!searchText && <kbd>Ctrl K</kbd>}
        </label>
        {statusFilter !== "all" && (
          <button
            type="button"
            className="qv-button"
            title="清除筛选，显示全部条目"
            onClick={() => setStatusFilter("all")}
          >
            仅看{FILTER_NAMES[statusFilter]}
          </button>
        )}
        <select value={typeFilter} onChange={(e) => setTypeFilter(e.target.value)} aria-label="类型">
          {types.map((t) => (
            <option key={t} value={t}>
              {t === "all" ? "类型" : t}
            </option>
          ))}
        </select>
        <span className="muted plan-count" data-testid="plan-count">
          {shownCount}
        </span>
        <button
          type="button"
          className="qv-button is-icon is-small"
          title="全部展开 (Ctrl+Alt+E)"
          onClick={() => setAll(true)}
        >
          <ChevronDown size={14} aria-hidden />
        </button>
        <button
          type="button"
          className="qv-button is-icon is-small"
          title="全部收起 (Ctrl+Alt+C)"
          onClick={() => setAll(false)}
        >
          <ChevronRight size={14} aria-hidden />
        </button>
      </div>
      <div className="plan-body">
        {incremental && mode === "after" && (
          <MappingList
            items={filteredItems}
            plan={plan}
            origins={props.sourceOrigins}
            readonly={readonly}
            onEdit={openItem}
          />
        )}
        <div className="plan-tree-section">
          <div className="plan-section-head">
            <strong>{incremental && mode === "after" ? "结构参考" : "结构预览"}</strong>
            <span className="muted">
              {incremental && mode === "after"
                ? "映射列表负责说明归属，下面的树用于核对整体结构。"
                : "点击编辑图标或队列条目即可确认方案。"}
            </span>
          </div>
          {empty ? (
            <EmptyTree
              mode={mode}
              hasEntries={entries.length > 0}
              generating={
                mode === "after" &&
                plan.allItems.length === 0 &&
                mkdirPreview.length === 0 &&
                props.syncing &&
                props.stage === "planning"
              }
            />
          ) : (
            // A short list takes only its own height, so the queue below it stays near.
            <div
              className="plan-tree"
              ref={treeScroll}
              data-testid="plan-tree"
              style={{ height: `min(56vh, 560px, ${virtualizer.getTotalSize()}px)` }}
            >
              <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
                {virtualizer.getVirtualItems().map((v) => {
                  const row = rows[v.index];
                  return (
                    <div
                      key={v.key}
                      className="plan-row-wrap"
                      style={{ transform: `translateY(${v.start}px)`, height: ROW_HEIGHT }}
                    >
                      <TreeRowView
                        row={row}
                        mode={mode}
                        plan={plan}
                        origins={props.sourceOrigins}
                        accepted={accepted}
                        readonly={readonly}
                        selected={row.node.kind === "leaf" && row.node.item?.item_id === selected}
                        onToggle={(path, open) => setExpanded((now) => new Map(now).set(path, !open))}
                        onEdit={openItem}
                      />
                    </div>
                  );
                })}
              </div>
            </div>
          )}
        </div>
        <Queue
          refEl={queueRef}
          plan={plan}
          incremental={incremental}
          readonly={readonly}
          collapsed={queueCollapsed}
          onCollapse={setQueueCollapsed}
          onFilter={(f) => {
            setStatusFilter(f);
            setQueueCollapsed(false);
          }}
          onOpen={openItem}
          onKeep={() => void keepAll()}
        />
      </div>
      {!readonly && (
        <footer className="plan-footer">
          {plan.queueCount > 0 ? (
            <button type="button" className="plan-notice is-link" onClick={goToQueue}>
              <AlertTriangle size={14} aria-hidden />
              {footerNotice(plan, canPrecheck, conflicts, props.syncing)}
              <span className="plan-notice-link">点击查看</span>
            </button>
          ) : (
            <span className="plan-notice">
              {canPrecheck ? <ShieldCheck size={14} aria-hidden /> : <AlertTriangle size={14} aria-hidden />}
              {footerNotice(plan, canPrecheck, conflicts, props.syncing)}
            </span>
          )}
          <div className="plan-footer-actions">
            {conflicts > 0 && (
              <button type="button" className="qv-button" disabled={props.busy} onClick={props.onApplyConflicts}>
                应用冲突建议
              </button>
            )}
            <button
              type="button"
              className="qv-button is-primary"
              disabled={!button.enabled}
              onClick={() => (button.goesToQueue ? goToQueue() : props.onPrecheck())}
              data-testid="plan-main-button"
            >
              {props.busy && <Loader2 size={14} className="spin" aria-hidden />}
              {button.label}
            </button>
          </div>
        </footer>
      )}
      {editItem && !readonly && (
        <EditDialog
          item={editItem}
          plan={plan}
          sourcePath={sourcePathOf(editItem.source_relpath, props.sourceOrigins)}
          accepted={accepted}
          incrementalSelection={props.incrementalSelection}
          onClose={() => setEditing(null)}
          onUpdate={(change) => {
            setEditing(null);
            void props.onUpdateItem({ item_id: editItem.item_id, ...change });
          }}
          onRestore={() => {
            setEditing(null);
            props.onRestoreAi(editItem.item_id);
          }}
        />
      )}
    </section>
  );
}

function EmptyTree({
  mode,
  hasEntries,
  generating,
}: {
  mode: "before" | "after";
  hasEntries: boolean;
  generating: boolean;
}) {
  let title: string;
  let text: string;
  if (mode === "before") {
    [title, text] = hasEntries
      ? ["当前筛选下没有整理前条目", "可以切换筛选条件，或先查看完整的整理前目录树。"]
      : ["当前筛选下没有条目", "扫描完成后，这里会展示真实的整理前目录结构。"];
  } else if (generating) {
    [title, text] = ["整理后结构尚在生成", "先切回“前”查看原始目录，方案稳定后这里会自动出现整理后结构。"];
  } else {
    [title, text] = ["当前筛选下没有整理后条目", "可以切换筛选条件，或先处理下方待确认队列。"];
  }
  return (
    <div className="plan-empty">
      <strong>{title}</strong>
      <p className="muted">{text}</p>
    </div>
  );
}

interface RowProps {
  row: ReturnType<typeof flattenTree>[number];
  mode: "before" | "after";
  plan: PlanWithQueue;
  origins: SourceOrigin[] | undefined;
  accepted: ReadonlySet<string>;
  readonly: boolean;
  selected: boolean;
  onToggle: (path: string, open: boolean) => void;
  onEdit: (item: PlanItem) => void;
}

function TreeRowView({ row, mode, plan, origins, accepted, readonly, selected, onToggle, onEdit }: RowProps) {
  const { node, depth } = row;
  const indent = { paddingLeft: 8 + depth * 16 };
  if (node.kind === "folder") {
    return (
      <button
        type="button"
        className="plan-row is-folder"
        style={indent}
        onClick={() => onToggle(node.path, row.open)}
        data-testid="tree-folder"
      >
        {row.open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
        <KindIcon kind="folder" open={row.open} />
        <span className="plan-row-name">{node.name}</span>
        <span className="muted">{node.children.length}</span>
      </button>
    );
  }
  const item = node.item;
  const entry = node.entry;
  // An item's entry type may be empty where its tree entry knows it.
  const kind = iconKindOf(node.name, item?.entry_type || entry?.entry_type);
  if (!item) {
    return (
      <div className="plan-row" style={indent} data-testid="tree-leaf">
        <span className="plan-row-spacer" />
        <KindIcon kind={kind} />
        <span className="plan-row-name">{node.name}</span>
        <span className="muted">原始项目</span>
      </div>
    );
  }
  const folder = plan.folderOf.get(item.item_id) ?? CURRENT_DIR;
  const parent = sourceFolderName(item.source_relpath, origins);
  const chip = treeChip(item, accepted);
  const whole = entry?.source_mode === "atomic";
  const hover = `用途判断：${item.suggested_purpose || "根据文件名和内容线索预测"}${item.content_summary ? `\n内容摘要：${item.content_summary}` : ""}`;
  return (
    <div className={`plan-row${selected ? " is-selected" : ""}`} style={indent} title={hover} data-testid="tree-leaf">
      <span className="plan-row-spacer" />
      <KindIcon kind={kind} />
      <span className="plan-row-name">{node.name}</span>
      {mode === "after" && parent && isChanged(item, folder, plan.incremental) && (
        <span className="muted plan-from">← {parent}</span>
      )}
      {whole && <WholeFolderChip count={entry?.child_count} />}
      {chip && <span className={["qv-chip", TREE_CHIP_TONES[chip]].filter(Boolean).join(" ")}>{chip}</span>}
      {!readonly && (
        <button
          type="button"
          className="plan-edit"
          aria-label={`调整 ${node.name}`}
          onClick={() => onEdit(item)}
          data-testid="edit-item"
        >
          <Pencil size={13} aria-hidden />
        </button>
      )}
    </div>
  );
}

// The scan does not look inside a folder moved whole, so its count is often unknown: then no number is shown.
function WholeFolderChip({ count }: { count: number | undefined }) {
  const known = typeof count === "number" && count > 0;
  return (
    <span
      className="qv-chip"
      title={known ? `该目录整体移动，内含 ${count} 项` : "该目录整体移动"}
      data-testid="whole-folder"
    >
      {known ? `整体移动 · 含 ${count} 项` : "整体移动"}
    </span>
  );
}

const NONE_ACCEPTED: ReadonlySet<string> = new Set();

function MappingList({
  items,
  plan,
  origins,
  readonly,
  onEdit,
}: {
  items: PlanItem[];
  plan: PlanWithQueue;
  origins: SourceOrigin[] | undefined;
  readonly: boolean;
  onEdit: (item: PlanItem) => void;
}) {
  const scroll = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroll.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
  });
  const counts = new Map<string, number>();
  for (const item of items) {
    const label = targetLabel(plan.folderOf.get(item.item_id) ?? CURRENT_DIR, true);
    counts.set(label, (counts.get(label) ?? 0) + 1);
  }
  const chips = [...counts.entries()].sort((a, b) => collator.compare(a[0], b[0])).slice(0, 8);
  return (
    <div className="plan-mapping" data-testid="mapping-list">
      <div className="plan-section-head">
        <strong>归属映射清单</strong>
        <span className="muted">实时显示文件与目标目录的映射关系。</span>
        <span className="qv-chip">{items.length} 条目</span>
      </div>
      <div className="plan-mapping-chips">
        {chips.map(([label, n]) => (
          <span key={label} className="qv-chip">
            {label} · {n}
          </span>
        ))}
      </div>
      <div className="plan-mapping-rows" ref={scroll}>
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((v) => {
            const item = items[v.index];
            const shown =
              item.status === ("assigned" as string) || item.status === "skipped"
                ? null
                : statusChip(item, NONE_ACCEPTED);
            return (
              <div
                key={v.key}
                className="plan-row-wrap"
                style={{ transform: `translateY(${v.start}px)`, height: ROW_HEIGHT }}
              >
                <div className="plan-row">
                  <KindIcon kind={iconKindOf(itemName(item), item.entry_type)} />
                  <span className="plan-row-name">{itemName(item)}</span>
                  <span className="muted plan-from">
                    {sourceRowPath(item.source_relpath, origins)} →{" "}
                    {targetLabel(plan.folderOf.get(item.item_id) ?? CURRENT_DIR, true)}
                  </span>
                  {shown && <span className="qv-chip">{shown}</span>}
                  {!readonly && (
                    <button
                      type="button"
                      className="plan-edit"
                      aria-label={`调整 ${itemName(item)}`}
                      onClick={() => onEdit(item)}
                    >
                      <Pencil size={13} aria-hidden />
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

interface QueueProps {
  refEl: React.RefObject<HTMLDivElement | null>;
  plan: PlanWithQueue;
  incremental: boolean;
  readonly: boolean;
  collapsed: boolean;
  onCollapse: (collapsed: boolean) => void;
  onFilter: (filter: StatusFilter) => void;
  onOpen: (item: PlanItem) => void;
  onKeep: () => void;
}

function Queue({ refEl, plan, incremental, readonly, collapsed, onCollapse, onFilter, onOpen, onKeep }: QueueProps) {
  if (plan.queueCount <= 0) return <div ref={refEl} />;
  const lists: [string, StatusFilter, PlanItem[]][] = [
    ["分类变动需确认", "invalidated", plan.invalidated],
    ["未分配分类", "unresolved", plan.unresolved],
    ["暂放待确认", "review", plan.pendingReview],
  ];
  return (
    <div className="plan-queue" ref={refEl} data-testid="plan-queue">
      <div className="plan-queue-head">
        <strong>待确认队列</strong>
        <span className="qv-chip is-warning">{plan.queueCount}</span>
        {!readonly && plan.pendingReview.length > 0 && (
          <button type="button" className="qv-button" onClick={onKeep} data-testid="keep-review">
            {incremental ? "确认保留在原地" : "全部保留在待确认区"}
          </button>
        )}
        <button type="button" className="qv-button" onClick={() => onCollapse(!collapsed)}>
          {collapsed ? "展开列表" : "收起"}
        </button>
      </div>
      {collapsed ? (
        <div className="plan-queue-chips">
          {plan.invalidated.length > 0 && <span className="qv-chip">分类变动需确认 {plan.invalidated.length}</span>}
          {plan.unresolved.length > 0 && <span className="qv-chip">未分配分类 {plan.unresolved.length}</span>}
          {plan.pendingReview.length > 0 && <span className="qv-chip">暂放待确认 {plan.pendingReview.length}</span>}
        </div>
      ) : (
        <div className="plan-queue-lists">
          {lists
            .filter(([, , items]) => items.length > 0)
            .map(([title, filter, items]) => (
              <div key={filter} className="plan-queue-list">
                <div className="plan-queue-list-head">
                  <strong>{title}</strong>
                  <span className="muted">{items.length}</span>
                  <button type="button" className="plan-link" onClick={() => onFilter(filter)}>
                    查看全部
                  </button>
                </div>
                {items.slice(0, 4).map((item) => (
                  <button
                    key={item.item_id}
                    type="button"
                    className="plan-queue-item"
                    onClick={() => onOpen(item)}
                    data-testid="queue-item"
                  >
                    <KindIcon kind={iconKindOf(itemName(item), item.entry_type)} />
                    <span className="plan-row-name">{itemName(item)}</span>
                    <span className="muted">
                      {targetLabel(plan.folderOf.get(item.item_id) ?? CURRENT_DIR, incremental)}
                    </span>
                    <span className="muted">{typeLabelOf(item)}</span>
                  </button>
                ))}
                {items.length > 4 && (
                  <button type="button" className="plan-link" onClick={() => onFilter(filter)}>
                    还有 {items.length - 4} 项 · 点击展开
                  </button>
                )}
              </div>
            ))}
        </div>
      )}
    </div>
  );
}
