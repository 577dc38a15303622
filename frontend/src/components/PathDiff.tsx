// A move's source and target side by side: a compact two-line form for lists
// and dialogs, and a full form with one box per side. An undo (`restore`)
// reads the other way: the item is now at the source ("现") and goes back to
// its original place, the target ("原").

import { comparePaths } from "./path-compare";

export interface PathDiffProps {
  source: string | null | undefined;
  target: string | null | undefined;
  compact?: boolean;
  targetKind?: string | null;
  isReview?: boolean | null;
  /** The move undoes an earlier one: `source` is where the item is now, `target` where it was. */
  restore?: boolean;
}

function Folders({ folders, reviewIndex = -1 }: { folders: string[]; reviewIndex?: number }) {
  return (
    <>
      {folders.map((folder, index) => (
        <span
          key={`${index}-${folder}`}
          className={index === reviewIndex ? "qv-path-folder is-review" : "qv-path-folder"}
        >
          {index === reviewIndex ? "待确认区" : folder}/
        </span>
      ))}
    </>
  );
}

export function PathDiff({ source, target, compact = false, targetKind, isReview, restore = false }: PathDiffProps) {
  const parts = comparePaths(source, target, {
    compact,
    targetKind,
    isReview,
    reviewSide: restore ? "source" : "target",
  });
  const root = parts.root && <span className="qv-path-root">{parts.root}</span>;
  const name = <span className="qv-path-name">{parts.name}</span>;
  if (restore) {
    return (
      <div className={compact ? "qv-path-diff is-compact" : "qv-path-diff"} title={`${source ?? ""} → ${target ?? ""}`}>
        <div className="qv-path-line" data-side="current">
          <span className="qv-path-tag" title="当前位置">
            现
          </span>
          {root}
          <Folders folders={parts.sourceFolders} reviewIndex={parts.reviewFolderIndex} />
          <span className="qv-path-name">{parts.sourceName}</span>
        </div>
        <div className="qv-path-line" data-side="original">
          <span className="qv-path-tag is-new" title="原位置（还原到这里）">
            原
          </span>
          {root}
          <Folders folders={parts.targetFolders} />
          {name}
        </div>
      </div>
    );
  }
  // A move that takes a numbered name (a conflict suggestion) keeps its own name on the source side.
  const sourceName = <span className="qv-path-name">{parts.sourceName}</span>;
  if (compact) {
    return (
      <div className="qv-path-diff is-compact" title={`${source ?? ""} → ${target ?? ""}`}>
        <div className="qv-path-line">
          <span className="qv-path-tag">原</span>
          {root}
          <Folders folders={parts.sourceFolders} />
          {sourceName}
        </div>
        <div className="qv-path-line">
          <span className="qv-path-tag is-new">新</span>
          {root}
          <Folders folders={parts.targetFolders} reviewIndex={parts.reviewFolderIndex} />
          {name}
        </div>
      </div>
    );
  }
  return (
    <div className="qv-path-diff">
      <div className="qv-path-box">
        <span className="qv-path-box-label">源路径</span>
        <div className="qv-path-line" title={source ?? ""}>
          {root}
          <Folders folders={parts.sourceFolders} />
          {sourceName}
        </div>
      </div>
      <div className="qv-path-box is-target">
        <span className="qv-path-box-label">目标路径</span>
        <div className="qv-path-line" title={target ?? ""}>
          {root}
          <Folders folders={parts.targetFolders} reviewIndex={parts.reviewFolderIndex} />
          {name}
        </div>
      </div>
    </div>
  );
}
