// Two trees side by side, before and after, with a status filter, folding
// per column or for both (Ctrl/Meta+Alt+E opens, +C closes) and buttons that
// open a folder in the file manager.

import { useEffect, useMemo, useState } from "react";
import { ChevronDown, ChevronRight, FolderOpen } from "lucide-react";
import { KindIcon } from "../KindIcon";
import { iconKindOf } from "../plan-model";
import {
  buildTree,
  folderDisplayName,
  isReviewFolderPath,
  LEAF_CHIP_TONES,
  LEAF_CHIPS,
  type TreeColumnInput,
  type TreeFilter,
  type TreeNode,
} from "./tree-model";
import { joinFolderPath } from "./review-model";
import { parentPath } from "../../../lib/path-text";

export interface TreeCompareProps {
  before: TreeColumnInput;
  after: TreeColumnInput;
  filter: TreeFilter;
  onOpenFolder?: (path: string) => void;
}

function Column({
  input,
  filter,
  onOpenFolder,
  command,
}: {
  input: TreeColumnInput;
  filter: TreeFilter;
  onOpenFolder?: (path: string) => void;
  command: { kind: "open" | "close"; n: number };
}) {
  const nodes = useMemo(() => buildTree(input, filter), [input, filter]);
  const [closed, setClosed] = useState<Set<string>>(new Set());
  const allFolders = useMemo(() => {
    const keys: string[] = [];
    const walk = (list: TreeNode[], prefix: string) => {
      for (const node of list) {
        if (!node.isFolder) continue;
        const key = `${prefix}/${node.name}`;
        keys.push(key);
        walk(node.children, key);
      }
    };
    walk(nodes, "");
    return keys;
  }, [nodes]);
  useEffect(() => {
    if (command.n === 0) return;
    setClosed(command.kind === "open" ? new Set() : new Set(allFolders));
  }, [command]); // eslint-disable-line react-hooks/exhaustive-deps

  const open = (path: string, outside: boolean) =>
    input.basePath && onOpenFolder?.(outside ? path : joinFolderPath(input.basePath, path));
  const canOpen = Boolean(onOpenFolder && input.basePath);
  const prefixWord = input.title === "整理前目录树" ? "整理前" : "整理后";

  const render = (list: TreeNode[], prefix: string, depth: number) =>
    list.map((node) => {
      const key = `${prefix}/${node.name}`;
      if (!node.isFolder) {
        const chip = node.chip ?? (node.status ? LEAF_CHIPS[node.status] : undefined);
        return (
          <li key={key} className="tree-row" style={{ paddingLeft: depth * 16 }}>
            <KindIcon kind={iconKindOf(node.name, node.entryType)} />
            <span className="tree-name">{node.name}</span>
            {canOpen && (
              <button
                type="button"
                className="tree-open"
                title="在物理资源管理器中显示"
                onClick={() => open(parentPath(node.path), node.outside)}
              >
                <FolderOpen size={12} aria-hidden />
              </button>
            )}
            {chip && (
              <span
                className={["qv-chip", LEAF_CHIP_TONES[node.status ?? "pending"]].filter(Boolean).join(" ")}
                title={node.hint}
              >
                {chip}
              </span>
            )}
          </li>
        );
      }
      const isClosed = closed.has(key);
      const review = node.hasReview || isReviewFolderPath(node.path);
      return (
        <li key={key} className="tree-folder">
          <div className="tree-row is-folder" style={{ paddingLeft: depth * 16 }}>
            <button
              type="button"
              className="tree-toggle"
              aria-expanded={!isClosed}
              onClick={() =>
                setClosed((set) => {
                  const next = new Set(set);
                  if (next.has(key)) next.delete(key);
                  else next.add(key);
                  return next;
                })
              }
            >
              {isClosed ? <ChevronRight size={14} aria-hidden /> : <ChevronDown size={14} aria-hidden />}
              <KindIcon kind="folder" open={!isClosed} />
              <span className="tree-name">{folderDisplayName(node.name)}</span>
            </button>
            <span className="tree-count">{node.leafCount}</span>
            {canOpen && (
              <button
                type="button"
                className="tree-open"
                title="在物理资源管理器中打开该文件夹"
                onClick={() => open(node.path, node.outside)}
              >
                <FolderOpen size={12} aria-hidden />
              </button>
            )}
            {review && <span className="qv-chip is-review">待确认</span>}
          </div>
          {!isClosed && <ul className="tree-list">{render(node.children, key, depth + 1)}</ul>}
        </li>
      );
    });

  return (
    <div className="tree-column" data-testid={`tree-${prefixWord}`}>
      <div className="tree-column-head">
        <strong>{prefixWord + " · " + input.title}</strong>
        {nodes.length > 0 && (
          <span className="tree-column-actions">
            <button
              type="button"
              className="qv-button is-small is-ghost"
              title="收起此列全部目录"
              onClick={() => setClosed(new Set(allFolders))}
            >
              收起
            </button>
            <button
              type="button"
              className="qv-button is-small is-ghost"
              title="展开此列全部目录"
              onClick={() => setClosed(new Set())}
            >
              展开
            </button>
          </span>
        )}
      </div>
      {nodes.length === 0 ? (
        <p className="tree-empty">{input.emptyText || "当前没有可展示的目录结构。"}</p>
      ) : (
        <ul className="tree-list">{render(nodes, "", 0)}</ul>
      )}
    </div>
  );
}

export function TreeCompare({ before, after, filter, onOpenFolder }: TreeCompareProps) {
  const [command, setCommand] = useState<{ kind: "open" | "close"; n: number }>({ kind: "open", n: 0 });
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || !event.altKey) return;
      const key = event.key.toLowerCase();
      if (key !== "e" && key !== "c") return;
      event.preventDefault();
      setCommand((c) => ({ kind: key === "e" ? "open" : "close", n: c.n + 1 }));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="tree-compare">
      <Column input={before} filter={filter} onOpenFolder={onOpenFolder} command={command} />
      <Column input={after} filter={filter} onOpenFolder={onOpenFolder} command={command} />
    </div>
  );
}
