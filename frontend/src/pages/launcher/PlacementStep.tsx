// Step 3 of the wizard: where new folders and the review area go, the
// target folders of the assign method, and the strategy.

import { useState, type DragEvent, type Ref } from "react";
import { FolderOpen, LoaderCircle, Pencil, Save, X } from "lucide-react";
import type { TargetProfile } from "../../lib/api-types";
import type { DerivedLaunch, ListedTarget } from "./launch-plan";
import { directoryName } from "./launch-plan";
import type { DragState } from "./SourcePanel";

export interface PlacementActions {
  setNewRoot: (text: string) => void;
  setReviewRoot: (text: string) => void;
  setFollow: (follow: boolean) => void;
  pickRoot: (which: "new" | "review") => void;
  selectProfile: (id: string) => void;
  pickTargets: () => void;
  addTypedTarget: () => void;
  setTargetDraft: (text: string) => void;
  toggleManualTargetInput: () => void;
  editTarget: (target: ListedTarget, label: string, description: string) => void;
  removeTarget: (target: ListedTarget) => void;
  saveProfile: (name: string) => Promise<boolean>;
  browserTargetDrop: () => void;
}

function TargetEntry({ target, busy, actions }: { target: ListedTarget; busy: boolean; actions: PlacementActions }) {
  const [editing, setEditing] = useState(false);
  const [label, setLabel] = useState(target.label);
  const [description, setDescription] = useState(target.description);
  const described = !!(target.label || target.description);
  return (
    <li className="target-entry" data-testid="target-entry">
      <div className="target-line">
        <div className="target-text">
          <strong>
            {directoryName(target)}
            {target.fromProfile && <em className="saved-mark">已保存</em>}
          </strong>
          <span className="source-path" title={target.path}>
            {target.path}
          </span>
          {target.label && <span className="muted">标签：{target.label}</span>}
          {target.description && <span className="muted">{target.description}</span>}
          {!described && <span className="muted">暂未补充标签和目录说明。</span>}
        </div>
        <button
          type="button"
          className="qv-button is-small"
          disabled={busy}
          onClick={() => {
            setLabel(target.label);
            setDescription(target.description);
            setEditing(!editing);
          }}
        >
          <Pencil size={13} aria-hidden />
          {described ? "编辑标签和说明" : "补充标签和说明"}
        </button>
        {!target.fromProfile && (
          <button
            type="button"
            className="qv-button is-small is-remove"
            disabled={busy}
            onClick={() => actions.removeTarget(target)}
            aria-label={`移除 ${target.path}`}
          >
            <X size={13} aria-hidden />
            移除
          </button>
        )}
      </div>
      {editing && (
        <div className="target-edit">
          <input
            type="text"
            placeholder="标签（可选）"
            aria-label="标签（可选）"
            value={label}
            onChange={(event) => setLabel(event.target.value)}
          />
          <input
            type="text"
            placeholder="目录说明（可选，提示该目录收什么）"
            aria-label="目录说明（可选，提示该目录收什么）"
            value={description}
            onChange={(event) => setDescription(event.target.value)}
          />
          <button
            type="button"
            className="qv-button"
            disabled={busy}
            onClick={() => {
              actions.editTarget(target, label.trim(), description.trim());
              setEditing(false);
            }}
          >
            保存
          </button>
        </div>
      )}
    </li>
  );
}

function SaveProfile({ busy, actions }: { busy: boolean; actions: PlacementActions }) {
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  return (
    <div className="save-profile">
      <div>
        <strong>把这次目录组合保存为常用配置</strong>
        <p className="muted">保存后下次可直接选用，无需重新拖入。</p>
      </div>
      <div className="save-profile-row">
        <input
          type="text"
          placeholder="配置名称（例：工作资料库）"
          aria-label="配置名称"
          value={name}
          onChange={(event) => setName(event.target.value)}
          disabled={busy || saving}
        />
        <button
          type="button"
          className="qv-button"
          disabled={busy || saving}
          onClick={async () => {
            setSaving(true);
            if (await actions.saveProfile(name)) setName("");
            setSaving(false);
          }}
        >
          <Save size={14} aria-hidden />
          保存配置
        </button>
      </div>
    </div>
  );
}

export function PlacementStep({
  assign,
  newDirectoryRoot,
  reviewRoot,
  reviewFollowsNewRoot,
  defaultReviewRoot,
  derived,
  profiles,
  profilesLoading,
  selectedTargetProfileId,
  targetDirectoryDraft,
  showManualTargetInput,
  busy,
  drag,
  targetZoneRef,
  actions,
  children,
}: {
  assign: boolean;
  newDirectoryRoot: string;
  reviewRoot: string;
  reviewFollowsNewRoot: boolean;
  /** LAUNCH_DEFAULT_REVIEW_ROOT, trimmed. */
  defaultReviewRoot: string;
  derived: DerivedLaunch;
  profiles: TargetProfile[];
  profilesLoading: boolean;
  selectedTargetProfileId: string;
  targetDirectoryDraft: string;
  showManualTargetInput: boolean;
  busy: boolean;
  drag: DragState;
  targetZoneRef: Ref<HTMLElement>;
  actions: PlacementActions;
  children?: React.ReactNode;
}) {
  const overTargets = drag.zone === "target";
  const newRootPlaceholder = derived.defaultNewRoot || (assign ? "当前任务工作区" : "新目录生成路径");
  const reviewPlaceholder = reviewFollowsNewRoot
    ? derived.derivedReviewRoot || "跟随新目录路径自动生成"
    : defaultReviewRoot || derived.derivedReviewRoot || "独立指定待确认区路径";
  return (
    <div className="wizard-panel placement">
      <section className="placement-block">
        <h2 className="panel-heading">默认放置规则</h2>
        <label className="field">
          <span className="field-label">{assign ? "未匹配条目默认根路径" : "新目录生成位置"}</span>
          <div className="field-row">
            <input
              type="text"
              value={newDirectoryRoot}
              placeholder={newRootPlaceholder}
              disabled={busy}
              onChange={(event) => actions.setNewRoot(event.target.value)}
            />
            <button type="button" className="qv-button" onClick={() => actions.pickRoot("new")} disabled={busy}>
              <FolderOpen size={14} aria-hidden />
              选择目录
            </button>
          </div>
          <span className="hint">
            {assign ? "存放未匹配的条目，留空则用默认值。" : "留空则用默认值（任务启动根目录）。"}
          </span>
        </label>
        <div className="field">
          <span className="field-label">
            待确认区路径
            <span className="ln-segmented is-small" role="group" aria-label="待确认区位置">
              <button
                type="button"
                aria-pressed={reviewFollowsNewRoot}
                onClick={() => actions.setFollow(true)}
                disabled={busy}
              >
                跟随新目录
              </button>
              <button
                type="button"
                aria-pressed={!reviewFollowsNewRoot}
                onClick={() => actions.setFollow(false)}
                disabled={busy}
              >
                独立设置
              </button>
            </span>
          </span>
          <div className="field-row">
            <input
              type="text"
              aria-label="待确认区路径"
              value={reviewFollowsNewRoot ? "" : reviewRoot}
              placeholder={reviewPlaceholder}
              disabled={busy || reviewFollowsNewRoot}
              onChange={(event) => actions.setReviewRoot(event.target.value)}
            />
            <button type="button" className="qv-button" onClick={() => actions.pickRoot("review")} disabled={busy}>
              <FolderOpen size={14} aria-hidden />
              选择目录
            </button>
          </div>
          <span className="hint">默认在新目录根路径下生成 Review 子目录。</span>
        </div>
      </section>

      {assign && (
        <section
          className={`placement-block target-zone${drag.active ? " is-dragging" : ""}${overTargets ? " is-over" : ""}`}
          ref={targetZoneRef}
          data-testid="target-zone"
          onDragOver={(event: DragEvent) => event.preventDefault()}
          onDrop={(event: DragEvent) => {
            event.preventDefault();
            actions.browserTargetDrop();
          }}
        >
          <h2 className="panel-heading">
            目标目录
            {profilesLoading && <LoaderCircle size={14} className="spin" aria-label="正在读取目录配置" />}
          </h2>
          {overTargets && (
            <div className="drop-overlay">
              <strong>松手即可添加为目标候选</strong>
              <span>这里只接受文件夹，文件会被自动忽略</span>
            </div>
          )}
          {derived.targets.length === 0 && !selectedTargetProfileId.trim() && (
            <p className="needs-targets">
              <strong>需要目标目录：</strong>当前整理方式需要至少一个目标目录，请选择已有配置或添加/拖入文件夹。
            </p>
          )}
          <label className="field">
            <span className="field-label">已有目录配置</span>
            <select
              value={selectedTargetProfileId}
              disabled={busy || profilesLoading}
              onChange={(event) => actions.selectProfile(event.target.value)}
            >
              <option value="">不使用已保存配置</option>
              {profiles.map((profile) => (
                <option key={profile.profile_id} value={profile.profile_id}>
                  {profile.name}
                </option>
              ))}
            </select>
          </label>
          <div className="field">
            <span className="field-label">补充目标目录</span>
            {derived.targets.length > 0 && (
              <ul className="target-list">
                {derived.targets.map((target) => (
                  <TargetEntry
                    key={`${target.path}|${target.label}|${target.description}`}
                    target={target}
                    busy={busy}
                    actions={actions}
                  />
                ))}
              </ul>
            )}
            <p className="target-add">
              拖入文件夹作为目标，或
              <button type="button" className="qv-button is-link" onClick={actions.pickTargets} disabled={busy}>
                点击选择
              </button>
              <button
                type="button"
                className="qv-button is-link"
                onClick={actions.toggleManualTargetInput}
                disabled={busy}
              >
                {showManualTargetInput ? "[ 收起手动输入 ]" : "[ 手填路径 ]"}
              </button>
            </p>
            {showManualTargetInput && (
              <div className="manual-input">
                <input
                  type="text"
                  aria-label="目标目录路径"
                  placeholder="手动输入目标目录完整绝对路径"
                  value={targetDirectoryDraft}
                  disabled={busy}
                  onChange={(event) => actions.setTargetDraft(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") {
                      event.preventDefault();
                      actions.addTypedTarget();
                    }
                  }}
                />
                <button type="button" className="qv-button" onClick={actions.addTypedTarget} disabled={busy}>
                  添加
                </button>
              </div>
            )}
          </div>
          {derived.targets.length > 0 && <SaveProfile busy={busy} actions={actions} />}
        </section>
      )}
      {children}
    </div>
  );
}
