// Step 2 of the wizard: file into existing folders, or build a new structure.

import { FolderTree, Layers } from "lucide-react";
import type { OrganizeMethod } from "../../lib/api-types";
import { Link } from "../../router";
import { METHOD_ASSIGN, METHOD_NEW } from "./launch-plan";

const CARDS = [
  { method: METHOD_ASSIGN, title: "归入现有目录", text: "按文件名和内容，归入你指定的文件夹。", icon: Layers },
  { method: METHOD_NEW, title: "生成新分类结构", text: "AI 自动生成新的多级目录并分类存放。", icon: FolderTree },
] as const;

export function MethodStep({
  method,
  rulesMissing,
  busy,
  onChoose,
}: {
  method: OrganizeMethod;
  rulesMissing: boolean;
  busy: boolean;
  onChoose: (method: OrganizeMethod) => void;
}) {
  const assign = method === METHOD_ASSIGN;
  return (
    <section className="wizard-panel">
      <h2 className="panel-heading">选择整理方式</h2>
      <div className="method-cards" role="radiogroup" aria-label="整理方式">
        {CARDS.map(({ method: value, title, text, icon: Icon }) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={method === value}
            className={`method-card${method === value ? " is-chosen" : ""}`}
            onClick={() => onChoose(value)}
            disabled={busy}
          >
            <Icon size={20} aria-hidden />
            <strong>{title}</strong>
            <span>{text}</span>
          </button>
        ))}
      </div>
      <div className="method-logic">
        <strong>整理逻辑</strong>
        {assign ? (
          <>
            <p>
              按名称和内容比对，把来源文件归入你指定的已有目录；拿不准的进入「待确认区（Review）」，不会乱放或新建未知目录。
            </p>
            <p className="muted">适合已有清晰分类目录的场景。</p>
          </>
        ) : (
          <>
            <p>
              AI
              分析文件主题与类型，在指定根目录下自动构建多级新目录；无法归纳的进入「待确认区（Review）」，可后续手动调整。
            </p>
            <p className="muted">适合杂乱无章、没有预设分类的文件。</p>
          </>
        )}
      </div>
      {assign && rulesMissing && (
        <div className="notice-box is-warning" data-testid="rules-missing">
          <div className="notice-body">
            <strong>还没有分类规则</strong>
            <p>「归入现有目录」需要先配置一套分类规则。</p>
          </div>
          <Link href="/rules" className="qv-button">
            去创建分类规则
          </Link>
        </div>
      )}
    </section>
  );
}
