// The rules page (/rules): target profiles, their directories and the
// one-sentence rule of each. Names and rules are drafts until saved; adding
// or removing a directory saves at once (pending edits with it). Rule drafts
// come from the chat model and are only written into the editors when the
// user accepts them. The state and the operations are RulesController's;
// the component keeps only the drop zone's highlight.

import { useEffect, useRef, useState, type DragEvent } from "react";
import {
  Check,
  Copy,
  FolderPlus,
  Lightbulb,
  Loader2,
  Plus,
  Sparkles,
  Star,
  Trash2,
  TriangleAlert,
  X,
} from "lucide-react";
import { ConfirmDialog } from "../../components/Dialog";
import { useApiClient } from "../../lib/api-context";
import type { RuleDraftItem, TargetProfileDirectory } from "../../lib/api-types";
import { findDropZone, isDragLeaveEvent, isDragOverEvent, isDropEvent, useWindowDrops } from "../../lib/drops";
import { inspectPaths, isDesktopApp, pickDirectories, pickDirectory } from "../../lib/host-commands";
import { displayNameOfPath } from "../../lib/path-text";
import { useOwnStore, useStoreState } from "../../lib/store";
import { browserTimers } from "../../lib/stream-status";
import { RulesController } from "./rules-controller";
import {
  collectDroppedPaths,
  directoryDisplayName,
  effectiveCompleteness,
  effectiveDescription,
  QUICK_FILLS,
  storedCompleteness,
} from "./rules-model";
import "./rules.css";

function useRulesController(): RulesController | null {
  const api = useApiClient();
  return useOwnStore(() => {
    const made = new RulesController({
      api,
      isDesktop: isDesktopApp,
      inspectPaths,
      pickDirectories,
      pickDirectory,
      askPath: (question) => window.prompt(question),
      copyText: async (text) => navigator.clipboard.writeText(text),
      timers: browserTimers,
    });
    made.start();
    return made;
  }, [api]);
}

function Loading() {
  return (
    <div className="rules-page">
      <p className="rules-loading">
        <Loader2 size={16} className="spin" aria-hidden />
        正在载入分类规则配置…
      </p>
    </div>
  );
}

export function RulesPage() {
  const controller = useRulesController();
  if (!controller) return <Loading />;
  return <Rules controller={controller} />;
}

function Rules({ controller }: { controller: RulesController }) {
  const state = useStoreState(controller);
  const { profiles, selected, defaultId, banner, buffer, nameEdit, dirty, saving, saved, drafts, busy } = state;
  const { formOpen, formName, confirmDeleteProfile, removePath, switchTo, copiedPath } = state;
  const [highlight, setHighlight] = useState(false);
  const dragDepth = useRef(0);
  const dropZone = useRef<HTMLElement>(null);

  useWindowDrops((event) => {
    if (isDragLeaveEvent(event)) {
      setHighlight(false);
      return;
    }
    const inZone =
      event.position !== undefined &&
      findDropZone(event.position, [{ key: "rules", element: dropZone.current }]) === "rules";
    if (isDragOverEvent(event)) setHighlight(inZone);
    if (isDropEvent(event)) {
      setHighlight(false);
      if (inZone) void controller.dropPaths(event.paths ?? [], false);
    }
  });

  const onDragEnter = (event: DragEvent) => {
    event.preventDefault();
    dragDepth.current += 1;
    setHighlight(true);
  };
  const onDragOver = (event: DragEvent) => {
    event.preventDefault();
    if (dragDepth.current === 0) dragDepth.current = 1;
    setHighlight(true);
  };
  const onDragLeave = () => {
    dragDepth.current = Math.max(0, dragDepth.current - 1);
    if (dragDepth.current === 0) setHighlight(false);
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    dragDepth.current = 0;
    setHighlight(false);
    const files = Array.from(event.dataTransfer.files ?? []).map((file) => (file as File & { path?: string }).path);
    const paths = collectDroppedPaths(files, [
      event.dataTransfer.getData("text/plain"),
      event.dataTransfer.getData("text/uri-list"),
    ]);
    void controller.dropPaths(paths, true);
  };

  if (profiles === null) return <Loading />;

  const counts = selected ? effectiveCompleteness(selected, buffer) : null;
  const nameValue = selected ? (nameEdit ?? selected.name) : "";
  const nameChanged = selected !== null && nameEdit !== null && nameEdit.trim() !== selected.name;
  const directories = selected?.directories ?? [];

  return (
    <div className="rules-page">
      <header className="rules-heading">
        <div>
          <h1>分类规则</h1>
          <p>为每个目标目录配置归类规则。AI 在组织和整理文件时将严格依据规则精准归档。</p>
        </div>
      </header>
      {banner && (
        <div className="qv-banner is-danger" role="alert">
          <TriangleAlert size={18} aria-hidden />
          <div>
            <p>{banner}</p>
          </div>
        </div>
      )}

      <div className="rules-toolbar">
        <select
          className="qv-input rules-select"
          aria-label="规则配置"
          value={selected?.profile_id ?? ""}
          disabled={profiles.length === 0 || busy}
          onChange={(event) => controller.chooseProfile(event.target.value)}
        >
          {profiles.map((profile) => {
            const stored = storedCompleteness(profile);
            return (
              <option key={profile.profile_id} value={profile.profile_id}>
                {profile.name +
                  (profile.profile_id === defaultId ? " [默认]" : "") +
                  " (" +
                  stored.filled +
                  "/" +
                  stored.total +
                  ")"}
              </option>
            );
          })}
        </select>
        <button
          type="button"
          className="qv-button"
          title="新建一套规则配置"
          onClick={() => controller.toggleCreateForm()}
        >
          <Plus size={14} aria-hidden />
          新建
        </button>
        {selected && (
          <>
            <button
              type="button"
              className={selected.profile_id === defaultId ? "qv-button is-accent" : "qv-button"}
              title={selected.profile_id === defaultId ? "当前已是默认配置" : "设为一键默认配置"}
              disabled={busy}
              onClick={() => void controller.toggleDefault()}
            >
              <Star size={14} aria-hidden />
              {selected.profile_id === defaultId ? "默认" : "设默认"}
            </button>
            <button
              type="button"
              className="qv-button"
              title="删除当前规则配置"
              disabled={busy}
              onClick={() => controller.askDeleteProfile(true)}
            >
              <Trash2 size={14} aria-hidden />
            </button>
          </>
        )}
      </div>

      {formOpen && (
        <div className="rules-create-form">
          <input
            className="qv-input"
            autoFocus
            value={formName}
            placeholder="新配置名称，例如：下载常用"
            onChange={(event) => controller.setFormName(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !busy) void controller.createProfile();
            }}
          />
          <button
            type="button"
            className="qv-button is-primary"
            disabled={busy}
            onClick={() => void controller.createProfile()}
          >
            {busy ? "创建中…" : "创建"}
          </button>
          <button type="button" className="qv-button" onClick={() => controller.closeCreateForm()}>
            取消
          </button>
        </div>
      )}

      {profiles.length === 0 && !formOpen && (
        <section className="rules-empty">
          <h2>先建立一套分类规则</h2>
          <p>例如配置一套「常用分类」：添加几个目标目录，并为每个目录写一句归档规则即可。</p>
          <button type="button" className="qv-button is-primary" onClick={() => controller.startFirstProfile()}>
            新建规则配置
          </button>
        </section>
      )}

      {selected && counts && (
        <>
          <section className="rules-profile-bar">
            <div className="rules-bar-info">
              <label className="rules-name">
                配置名称:
                <input
                  className="qv-input"
                  value={nameValue}
                  placeholder="配置名称"
                  onChange={(event) => controller.setName(event.target.value)}
                />
                {nameChanged && <span className="qv-chip is-warning">未保存</span>}
              </label>
              <div className="rules-bar-stats">
                <span className="rules-dir-count">
                  {"共 " + directories.length + " 个目标目录"}
                  {!counts.complete && directories.length > 0 && "（请补全所有规则以启用一键整理）"}
                </span>
                <span
                  className={counts.complete ? "qv-chip is-success" : "qv-chip is-warning"}
                  data-testid="rules-pill"
                >
                  {counts.complete && <Check size={12} aria-hidden />}
                  {"规则 " + counts.filled + "/" + counts.total}
                </span>
              </div>
            </div>
            <div className="rules-bar-actions">
              <button
                type="button"
                className="qv-button"
                disabled={busy}
                onClick={() => void controller.addDirectories()}
              >
                <FolderPlus size={14} aria-hidden />
                添加目录
              </button>
              <button
                type="button"
                className="qv-button"
                disabled={busy || drafts.loading || directories.length === 0}
                onClick={() => void controller.requestDrafts(null)}
              >
                <Sparkles size={14} aria-hidden />
                {drafts.loading && drafts.loadingPath === null ? "阅读目录中…" : "整套 AI 初稿"}
              </button>
              {Object.keys(drafts.items).length > 0 && !drafts.loading && (
                <button type="button" className="qv-button" onClick={() => controller.acceptAll()}>
                  全部采纳
                </button>
              )}
              <button
                type="button"
                className="qv-button is-primary rules-save"
                disabled={saving || busy || !dirty}
                onClick={() => void controller.save()}
              >
                {saving && <Loader2 size={14} className="spin" aria-hidden />}
                {dirty ? "保存修改" : saved ? "已保存" : "保存"}
              </button>
            </div>
          </section>

          <section
            ref={dropZone}
            className={highlight ? "rules-directories is-highlighted" : "rules-directories"}
            onDragEnter={onDragEnter}
            onDragOver={onDragOver}
            onDragLeave={onDragLeave}
            onDrop={onDrop}
            data-testid="rules-drop-zone"
          >
            {drafts.error && <p className="qv-dialog-error">{drafts.error}</p>}
            {directories.length === 0 ? (
              <div className="rules-empty">
                <h2>当前配置暂无目标目录</h2>
                <p>可直接从系统拖入文件夹，或点击按钮手动添加目标目录并撰写规则。</p>
                <button
                  type="button"
                  className="qv-button is-primary"
                  disabled={busy}
                  onClick={() => void controller.addDirectories()}
                >
                  添加目标目录
                </button>
              </div>
            ) : (
              directories.map((directory) => {
                const rule = effectiveDescription(buffer, selected.profile_id, directory);
                const draft = drafts.items[directory.path];
                const ownRequest = drafts.loading && drafts.loadingPath === directory.path;
                const editorLocked = (drafts.loading && drafts.loadingPath === null) || ownRequest;
                return (
                  <article key={directory.path} className="rules-card" data-path={directory.path}>
                    <div className="rules-card-head">
                      <strong>{directoryDisplayName(directory)}</strong>
                      <span className={rule.trim() ? "qv-chip is-success" : "qv-chip is-warning"}>
                        {rule.trim() ? "已配置" : "待配置规则"}
                      </span>
                      <button
                        type="button"
                        className="qv-button is-small"
                        title="分析该目录并生成专属规则建议"
                        disabled={busy || drafts.loading}
                        onClick={() => void controller.requestDrafts(directory.path)}
                      >
                        <Sparkles size={12} aria-hidden />
                        {ownRequest ? "分析中…" : rule.trim() ? "AI 重写建议" : "AI 分析生成"}
                      </button>
                      <button
                        type="button"
                        className="qv-button is-small is-ghost"
                        title="从配置中移除该目录"
                        disabled={busy}
                        onClick={() => controller.askRemoveDirectory(directory.path)}
                      >
                        <X size={12} aria-hidden />
                        移除
                      </button>
                    </div>
                    <div className="rules-card-path">
                      <span>{directory.path}</span>
                      <button
                        type="button"
                        className="qv-button is-small is-ghost"
                        title={copiedPath === directory.path ? "已复制完整路径" : "点击复制完整路径"}
                        onClick={(event) => {
                          event.stopPropagation();
                          void controller.copyPath(directory.path);
                        }}
                      >
                        <Copy size={12} aria-hidden />
                        {copiedPath === directory.path ? "已复制" : "复制路径"}
                      </button>
                    </div>
                    <AutoGrowTextarea
                      value={rule}
                      disabled={editorLocked}
                      placeholder="描述放入该目录的文件特征，如：PDF办公文档、报表、安装包、图片设计素材等..."
                      onChange={(text) => controller.setRule(directory.path, text)}
                    />
                    {!rule.trim() && (
                      <div className="rules-quick-fills">
                        <Lightbulb size={14} aria-hidden />
                        <span>快捷填入参考:</span>
                        {QUICK_FILLS.map((fill) => (
                          <button
                            key={fill.label}
                            type="button"
                            className="qv-button is-small"
                            onClick={() => controller.setRule(directory.path, fill.text)}
                          >
                            {fill.label}
                          </button>
                        ))}
                      </div>
                    )}
                    {draft && (
                      <DraftCard
                        draft={draft}
                        directories={directories}
                        onAccept={() => controller.setRule(directory.path, draft.draft_description ?? "")}
                      />
                    )}
                  </article>
                );
              })
            )}
            {directories.length > 0 && (
              <button
                type="button"
                className="rules-add-row"
                disabled={busy}
                onClick={() => void controller.addDirectories()}
              >
                <FolderPlus size={16} aria-hidden />
                拖入新文件夹至此处，或点击添加目标目录
              </button>
            )}
            {highlight && (
              <div className="rules-drop-overlay">
                <strong>释放以添加目标文件夹</strong>
                <span>可一次拖入多个文件夹，文件会被自动忽略</span>
              </div>
            )}
          </section>
        </>
      )}

      <ConfirmDialog
        open={confirmDeleteProfile && selected !== null}
        title={"删除「" + (selected?.name ?? "") + "」"}
        description="配置下的目录与规则将被移除，不会删除磁盘文件。"
        confirmLabel="确认删除"
        tone="danger"
        busy={busy}
        onConfirm={() => void controller.deleteProfile()}
        onCancel={() => controller.askDeleteProfile(false)}
      />
      <ConfirmDialog
        open={removePath !== null}
        title={
          "移除「" +
          directoryDisplayName(
            directories.find((d) => d.path === removePath) ?? { label: null, path: removePath ?? "" },
          ) +
          "」"
        }
        description="从当前配置移除该目录，不会删除磁盘文件。"
        confirmLabel="确认移除"
        tone="danger"
        busy={busy}
        onConfirm={() => void controller.removeDirectory()}
        onCancel={() => controller.askRemoveDirectory(null)}
      />
      <ConfirmDialog
        open={switchTo !== null}
        title="丢弃未保存的修改？"
        description="切换配置将丢弃未保存的修改。"
        confirmLabel="丢弃并切换"
        cancelLabel="继续编辑"
        onConfirm={() => controller.confirmSwitch()}
        onCancel={() => controller.cancelSwitch()}
      />
    </div>
  );
}

function AutoGrowTextarea({
  value,
  disabled,
  placeholder,
  onChange,
}: {
  value: string;
  disabled: boolean;
  placeholder: string;
  onChange: (text: string) => void;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${Math.max(52, element.scrollHeight)}px`;
  }, [value]);
  return (
    <textarea
      ref={area}
      className="qv-input rules-editor"
      rows={2}
      value={value}
      disabled={disabled}
      placeholder={placeholder}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}

function DraftCard({
  draft,
  directories,
  onAccept,
}: {
  draft: RuleDraftItem;
  directories: TargetProfileDirectory[];
  onAccept: () => void;
}) {
  const overlaps = draft.overlap_paths ?? [];
  return (
    <div className="rules-draft" data-testid="rules-draft">
      {overlaps.length > 0 && (
        <div className="rules-overlap">
          <strong>AI 发现潜在规则重叠</strong>
          <p>{draft.overlap_note || "与以下目录收录范围可能重合，建议确认规则边界或是否合并。"}</p>
          <div className="rules-overlap-chips">
            {overlaps.map((path) => {
              const known = directories.find((d) => d.path === path);
              return (
                <span key={path} className="qv-chip" title={path}>
                  {known ? directoryDisplayName(known) : displayNameOfPath(path) || path}
                </span>
              );
            })}
          </div>
        </div>
      )}
      <div className="rules-draft-head">
        <strong>
          <Sparkles size={14} aria-hidden />
          AI 推荐规则
        </strong>
        <button type="button" className="qv-button is-small is-primary" onClick={onAccept}>
          采纳此建议
        </button>
      </div>
      <p className="rules-draft-text">{draft.draft_description}</p>
      {draft.basis && <p className="rules-draft-basis">{"依据：" + draft.basis}</p>}
    </div>
  );
}
