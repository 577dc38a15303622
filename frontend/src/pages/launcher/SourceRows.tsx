// The added sources as a virtualised list: only the rows in view (and 8 on
// either side) are in the document, so a folder of thousands of entries
// stays responsive.

import { useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, File, Folder, FolderInput, Layers, Trash2, X } from "lucide-react";
import { displayNameOfPath } from "../../lib/path-text";
import { effectiveMode, type LauncherSource, type SourceRow } from "./source-list";

export interface SourceRowActions {
  remove: (source: LauncherSource) => void;
  importInside: (source: LauncherSource) => void;
  moveWhole: (source: LauncherSource) => void;
  toggleGroup: (groupId: string) => void;
  removeGroup: (groupId: string) => void;
}

const HEADER_ESTIMATE = 84;
const ROW_ESTIMATE = 62;

function kindText(source: LauncherSource): string {
  if (source.source_type === "file") return "单个文件";
  return effectiveMode(source) === "atomic" ? "整体移动" : "整理里面内容";
}

function SourceLine({
  source,
  busy,
  actions,
  nested,
}: {
  source: LauncherSource;
  busy: boolean;
  actions: SourceRowActions;
  nested?: boolean;
}) {
  const folder = source.source_type === "directory";
  return (
    <div className={`source-row${nested ? " is-nested" : ""}`} data-testid="source-row">
      <span className="source-icon" aria-hidden>
        {folder ? <Folder size={16} /> : <File size={16} />}
      </span>
      <span className="source-text">
        <span className="source-name">
          <strong>{displayNameOfPath(source.path, source.path)}</strong>
          <em className={`source-kind is-${folder ? effectiveMode(source) : "file"}`}>{kindText(source)}</em>
        </span>
        <span className="source-path" title={source.path}>
          {source.path}
        </span>
      </span>
      {folder &&
        (effectiveMode(source) === "atomic" ? (
          <button
            type="button"
            className="qv-button is-small"
            onClick={() => actions.importInside(source)}
            disabled={busy}
          >
            <FolderInput size={13} aria-hidden />
            导入内部项
          </button>
        ) : (
          <button
            type="button"
            className="qv-button is-small"
            onClick={() => actions.moveWhole(source)}
            disabled={busy}
          >
            改为整体移动
          </button>
        ))}
      <button
        type="button"
        className="qv-button is-small is-remove"
        onClick={() => actions.remove(source)}
        disabled={busy}
        aria-label={`移除 ${source.path}`}
      >
        <X size={13} aria-hidden />
        移除
      </button>
    </div>
  );
}

export function SourceRows({ rows, busy, actions }: { rows: SourceRow[]; busy: boolean; actions: SourceRowActions }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (index) => (rows[index]?.kind === "group-header" ? HEADER_ESTIMATE : ROW_ESTIMATE),
    getItemKey: (index) => rows[index]?.key ?? index,
    overscan: 8,
  });

  return (
    <div className="source-scroll" ref={scrollRef} data-testid="source-list">
      <div className="source-canvas" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              className="source-slot"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {row.kind === "group-header" ? (
                <div className={`group-header${row.group.expanded ? " is-open" : ""}`} data-testid="group-header">
                  <span className="source-icon" aria-hidden>
                    <Layers size={16} />
                  </span>
                  <span className="source-text">
                    <strong>
                      已从 {displayNameOfPath(row.group.source_path, row.group.source_path)} 导入 {row.count} 项
                    </strong>
                    <span className="source-path" title={row.group.source_path}>
                      批量导入 · {row.group.source_path}
                    </span>
                  </span>
                  <button
                    type="button"
                    className="qv-button is-small"
                    aria-expanded={row.group.expanded}
                    aria-label={row.group.expanded ? "收起这组来源" : "展开这组来源"}
                    onClick={() => actions.toggleGroup(row.group.group_id)}
                    disabled={busy}
                  >
                    {row.group.expanded ? (
                      <ChevronDown size={14} aria-hidden />
                    ) : (
                      <ChevronRight size={14} aria-hidden />
                    )}
                  </button>
                  <button
                    type="button"
                    className="qv-button is-small is-remove"
                    onClick={() => actions.removeGroup(row.group.group_id)}
                    disabled={busy}
                  >
                    <Trash2 size={13} aria-hidden />
                    移除整组
                  </button>
                </div>
              ) : (
                <div
                  className={
                    row.kind === "group-source"
                      ? `group-member${row.first ? " is-first" : ""}${row.last ? " is-last" : ""}`
                      : ""
                  }
                >
                  <SourceLine source={row.source} busy={busy} actions={actions} nested={row.kind === "group-source"} />
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
