// The rules page (/rules): target profiles, their directories and the
// one-sentence rule of each. Names and rules are drafts until saved; adding
// or removing a directory saves at once (pending edits with it). Rule drafts
// come from the chat model and are only written into the editors when the
// user accepts them.

import { useCallback, useEffect, useRef, useState, type DragEvent } from "react";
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
import type { RuleDraftItem, TargetProfile, TargetProfileDirectory } from "../../lib/api-types";
import { findDropZone, isDragLeaveEvent, isDragOverEvent, isDropEvent, listenWindowDrops } from "../../lib/drops";
import { toUserMessage } from "../../lib/errors";
import { RULES_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import { inspectPaths, isDesktopApp, pickDirectories, pickDirectory } from "../../lib/host-commands";
import { displayNameOfPath } from "../../lib/path-text";
import {
  bufferKey,
  chooseSelectedId,
  collectDroppedPaths,
  dedupeLaterWins,
  directoriesForSave,
  directoryDisplayName,
  effectiveCompleteness,
  effectiveDescription,
  effectiveName,
  isDirty,
  mergeDrafts,
  newDirectories,
  QUICK_FILLS,
  SELECTED_PROFILE_KEY,
  storedCompleteness,
  withoutExtension,
  withoutProfile,
  type EditBuffer,
} from "./rules-model";
import "./rules.css";

interface DraftState {
  loading: boolean;
  loadingPath: string | null;
  items: Record<string, RuleDraftItem>;
  error: string | null;
}

const NO_DRAFTS: DraftState = { loading: false, loadingPath: null, items: {}, error: null };
const NO_PATHS_TEXT = "没有识别到文件夹。请直接从文件管理器拖入文件夹，或点击「添加目录」选择。";
const NO_FOLDERS_TEXT = "拖入的内容里没有文件夹。请拖入文件夹（目录），或点击「添加目录」选择。";

async function foldersOf(paths: string[]): Promise<string[]> {
  const trimmed = paths.map((path) => path.trim()).filter(Boolean);
  let folders: string[] = [];
  if (isDesktopApp() && trimmed.length > 0) {
    const infos = await inspectPaths(trimmed);
    folders = infos.filter((info) => info.is_dir).map((info) => info.path);
  }
  if (folders.length === 0) folders = withoutExtension(trimmed);
  return dedupeLaterWins(folders);
}

export function RulesPage() {
  const client = useApiClient();
  const [profiles, setProfiles] = useState<TargetProfile[] | null>(null);
  const [selectedId, setSelectedIdState] = useState("");
  const [defaultId, setDefaultId] = useState("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [operationError, setOperationError] = useState<string | null>(null);
  const [buffer, setBuffer] = useState<EditBuffer>({});
  const [nameEdit, setNameEdit] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [drafts, setDrafts] = useState<DraftState>(NO_DRAFTS);
  const [busy, setBusy] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [formName, setFormName] = useState("");
  const [highlight, setHighlight] = useState(false);
  const dragDepth = useRef(0);
  const [confirmDeleteProfile, setConfirmDeleteProfile] = useState(false);
  const [removePath, setRemovePath] = useState<string | null>(null);
  const [switchTo, setSwitchTo] = useState<string | null>(null);
  const [copiedPath, setCopiedPath] = useState<string | null>(null);
  const dropZone = useRef<HTMLElement>(null);

  const selected = profiles?.find((p) => p.profile_id === selectedId) ?? profiles?.[0] ?? null;
  const dirty = isDirty(selected, buffer, nameEdit);

  // Whatever changes the selection starts the profile afresh.
  const selectProfile = useCallback((id: string) => {
    setSelectedIdState(id);
    setNameEdit(null);
    setDrafts(NO_DRAFTS);
    setSaved(false);
    setOperationError(null);
  }, []);

  const load = useCallback(
    async (keep?: string) => {
      setLoadError(null);
      try {
        const [items, settings] = await Promise.all([client.getTargetProfiles(), client.getSettings()]);
        const defaultValue = settings.global_config?.LAUNCH_DEFAULT_TARGET_PROFILE_ID;
        const nextDefault = defaultValue === undefined || defaultValue === null ? "" : String(defaultValue);
        setProfiles(items);
        setDefaultId(nextDefault);
        const wanted = keep ?? window.localStorage.getItem(SELECTED_PROFILE_KEY);
        const next = chooseSelectedId(items, wanted, nextDefault);
        setSelectedIdState((current) => {
          if (current !== next) {
            setNameEdit(null);
            setDrafts(NO_DRAFTS);
            setSaved(false);
          }
          return next;
        });
      } catch (caught) {
        setLoadError(toUserMessage(caught, "读取分类规则失败，请稍后重试。"));
        setProfiles([]);
        setSelectedIdState("");
      }
    },
    [client],
  );

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (selectedId) window.localStorage.setItem(SELECTED_PROFILE_KEY, selectedId);
  }, [selectedId]);

  useEffect(() => {
    writeStoredContext(RULES_CONTEXT_KEY, { detail: selected?.name || "规则配置" });
  }, [selected?.name]);

  const chooseProfile = (id: string) => {
    if (!selected || id === selected.profile_id) return;
    if (dirty) {
      setSwitchTo(id);
      return;
    }
    switchProfile(id);
  };

  const switchProfile = (id: string) => {
    if (selected) setBuffer((b) => withoutProfile(b, selected.profile_id));
    selectProfile(id);
  };

  const runBusy = async (work: () => Promise<void>, failure: string) => {
    setBusy(true);
    setOperationError(null);
    try {
      await work();
    } catch (caught) {
      setOperationError(toUserMessage(caught, failure));
    } finally {
      setBusy(false);
    }
  };

  const createProfile = () =>
    runBusy(async () => {
      const item = await client.createTargetProfile({ name: formName.trim() || "未命名规则", directories: [] });
      setFormName("");
      setFormOpen(false);
      await load(item.profile_id);
    }, "创建规则配置失败，请再试一次。");

  const deleteProfile = () =>
    runBusy(async () => {
      if (!selected) return;
      await client.deleteTargetProfile(selected.profile_id);
      if (selected.profile_id === defaultId) {
        await client.updateSettings({ global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: "" } });
      }
      setBuffer((b) => withoutProfile(b, selected.profile_id));
      setConfirmDeleteProfile(false);
      // the stored selection names a profile that is gone: the fallback rule picks anew
      window.localStorage.removeItem(SELECTED_PROFILE_KEY);
      await load();
    }, "删除规则配置失败，请再试一次。");

  const toggleDefault = () =>
    runBusy(async () => {
      if (!selected) return;
      const value = selected.profile_id === defaultId ? "" : selected.profile_id;
      await client.updateSettings({ global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: value } });
      setDefaultId(value);
    }, "设置默认配置失败，请再试一次。");

  // Saves the profile's pending name and rules together with the new directory list.
  const saveDirectories = async (profile: TargetProfile, directories: TargetProfileDirectory[]) => {
    await client.updateTargetProfile(profile.profile_id, { name: effectiveName(profile, nameEdit), directories });
    setNameEdit(null);
    await load(profile.profile_id);
  };

  const mergeDirectories = async (paths: string[]) => {
    if (!selected || paths.length === 0) return;
    const added = newDirectories(selected.directories, paths);
    if (added.length === 0) {
      setOperationError("这些目录已在当前配置中，或路径无效。");
      return;
    }
    await saveDirectories(selected, [...directoriesForSave(selected, buffer), ...added]);
    setBuffer((b) => withoutProfile(b, selected.profile_id));
  };

  const addDirectories = async () => {
    let paths: string[] = [];
    if (isDesktopApp()) {
      const many = await pickDirectories();
      if (many.status === "done" && Array.isArray(many.value))
        paths = many.value.filter((p) => typeof p === "string" && p.trim() !== "");
      if (paths.length === 0) {
        const one = await pickDirectory();
        if (one.status === "done" && typeof one.value === "string" && one.value.trim()) paths = [one.value];
      }
    } else {
      const typed = window.prompt("请输入要添加的目标目录完整路径")?.trim();
      if (typed) paths = [typed];
    }
    if (paths.length === 0) return;
    await runBusy(() => mergeDirectories(paths), "添加目录失败，请再试一次。");
  };

  const removeDirectory = () =>
    runBusy(async () => {
      if (!selected || removePath === null) return;
      const path = removePath;
      await saveDirectories(selected, directoriesForSave(selected, buffer, path));
      setBuffer((b) => {
        const next = { ...b };
        delete next[bufferKey(selected.profile_id, path)];
        return next;
      });
      setDrafts((d) => {
        const items = { ...d.items };
        delete items[path];
        return { ...d, items };
      });
      setRemovePath(null);
    }, "移除目录失败，请再试一次。");

  const save = async () => {
    if (!selected) return;
    setSaving(true);
    setOperationError(null);
    setSaved(false);
    try {
      await client.updateTargetProfile(selected.profile_id, {
        name: effectiveName(selected, nameEdit),
        directories: directoriesForSave(selected, buffer),
      });
      setBuffer((b) => withoutProfile(b, selected.profile_id));
      setNameEdit(null);
      await load(selected.profile_id);
      setSaved(true);
    } catch (caught) {
      setOperationError(toUserMessage(caught, "保存规则失败，请再试一次。"));
    } finally {
      setSaving(false);
    }
  };

  const requestDrafts = async (path: string | null) => {
    if (!selected) return;
    const profileId = selected.profile_id;
    setDrafts((d) => ({ ...d, loading: true, loadingPath: path, error: null }));
    try {
      const answer = await client.generateProfileRuleDrafts(profileId, path === null ? undefined : [path]);
      setDrafts((d) => ({ ...d, loading: false, loadingPath: null, items: mergeDrafts(d.items, answer.items) }));
    } catch (caught) {
      setDrafts((d) => ({
        ...d,
        loading: false,
        loadingPath: null,
        error: toUserMessage(caught, "生成规则初稿失败，请确认模型配置后重试。"),
      }));
    }
  };

  const setRule = (path: string, text: string) => {
    if (!selected) return;
    setSaved(false);
    setBuffer((b) => ({ ...b, [bufferKey(selected.profile_id, path)]: text }));
  };

  const acceptAll = () => {
    if (!selected) return;
    setSaved(false);
    setBuffer((b) => {
      const next = { ...b };
      for (const item of Object.values(drafts.items))
        next[bufferKey(selected.profile_id, item.path)] = item.draft_description ?? "";
      return next;
    });
  };

  // Checks shared by both kinds of drop; returns the text to show, or adds the folders.
  const dropChecks = useRef<(paths: string[], fromPage: boolean) => Promise<void>>(async () => {});
  dropChecks.current = async (paths, fromPage) => {
    if (!selected) {
      setOperationError("请先选择或新建一个规则配置，再拖入文件夹。");
      return;
    }
    if (busy || drafts.loading) {
      setOperationError("正在处理其他操作，请稍候再试。");
      return;
    }
    if (fromPage && paths.length === 0) {
      setOperationError(NO_PATHS_TEXT);
      return;
    }
    const add = async () => {
      const folders = await foldersOf(paths);
      if (folders.length === 0) {
        setOperationError(NO_FOLDERS_TEXT);
        return;
      }
      await mergeDirectories(folders);
    };
    // both kinds of drop run under the busy flag and report a failed save
    await runBusy(add, "添加目录失败，请再试一次。");
  };

  useEffect(() => {
    let closed = false;
    let stop: (() => void) | null = null;
    void listenWindowDrops((event) => {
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
        if (inZone) void dropChecks.current(event.paths ?? [], false);
      }
    }).then((unlisten) => {
      if (closed) unlisten?.();
      else stop = unlisten;
    });
    return () => {
      closed = true;
      stop?.();
    };
  }, []);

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
    void dropChecks.current(paths, true);
  };

  const copyPath = async (path: string) => {
    try {
      await navigator.clipboard.writeText(path);
    } catch {
      // a page without clipboard access still shows the path in full
    }
    setCopiedPath(path);
    window.setTimeout(() => setCopiedPath((current) => (current === path ? null : current)), 1500);
  };

  const banner = operationError ?? loadError;

  if (profiles === null) {
    return (
      <div className="rules-page">
        <p className="rules-loading">
          <Loader2 size={16} className="spin" aria-hidden />
          正在载入分类规则配置…
        </p>
      </div>
    );
  }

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
          onChange={(event) => chooseProfile(event.target.value)}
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
          onClick={() => {
            if (!formOpen) setFormName("");
            setFormOpen(!formOpen);
          }}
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
              onClick={() => void toggleDefault()}
            >
              <Star size={14} aria-hidden />
              {selected.profile_id === defaultId ? "默认" : "设默认"}
            </button>
            <button
              type="button"
              className="qv-button"
              title="删除当前规则配置"
              disabled={busy}
              onClick={() => setConfirmDeleteProfile(true)}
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
            onChange={(event) => setFormName(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !busy) void createProfile();
            }}
          />
          <button type="button" className="qv-button is-primary" disabled={busy} onClick={() => void createProfile()}>
            {busy ? "创建中…" : "创建"}
          </button>
          <button type="button" className="qv-button" onClick={() => setFormOpen(false)}>
            取消
          </button>
        </div>
      )}

      {profiles.length === 0 && !formOpen && (
        <section className="rules-empty">
          <h2>先建立一套分类规则</h2>
          <p>例如配置一套「常用分类」：添加几个目标目录，并为每个目录写一句归档规则即可。</p>
          <button
            type="button"
            className="qv-button is-primary"
            onClick={() => {
              setFormName("常用分类");
              setFormOpen(true);
            }}
          >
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
                  onChange={(event) => {
                    setSaved(false);
                    setNameEdit(event.target.value);
                  }}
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
              <button type="button" className="qv-button" disabled={busy} onClick={() => void addDirectories()}>
                <FolderPlus size={14} aria-hidden />
                添加目录
              </button>
              <button
                type="button"
                className="qv-button"
                disabled={busy || drafts.loading || directories.length === 0}
                onClick={() => void requestDrafts(null)}
              >
                <Sparkles size={14} aria-hidden />
                {drafts.loading && drafts.loadingPath === null ? "阅读目录中…" : "整套 AI 初稿"}
              </button>
              {Object.keys(drafts.items).length > 0 && !drafts.loading && (
                <button type="button" className="qv-button" onClick={acceptAll}>
                  全部采纳
                </button>
              )}
              <button
                type="button"
                className="qv-button is-primary rules-save"
                disabled={saving || busy || !dirty}
                onClick={() => void save()}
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
                  onClick={() => void addDirectories()}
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
                        onClick={() => void requestDrafts(directory.path)}
                      >
                        <Sparkles size={12} aria-hidden />
                        {ownRequest ? "分析中…" : rule.trim() ? "AI 重写建议" : "AI 分析生成"}
                      </button>
                      <button
                        type="button"
                        className="qv-button is-small is-ghost"
                        title="从配置中移除该目录"
                        disabled={busy}
                        onClick={() => setRemovePath(directory.path)}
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
                          void copyPath(directory.path);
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
                      onChange={(text) => setRule(directory.path, text)}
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
                            onClick={() => setRule(directory.path, fill.text)}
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
                        onAccept={() => setRule(directory.path, draft.draft_description ?? "")}
                      />
                    )}
                  </article>
                );
              })
            )}
            {directories.length > 0 && (
              <button type="button" className="rules-add-row" disabled={busy} onClick={() => void addDirectories()}>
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
        onConfirm={() => void deleteProfile()}
        onCancel={() => setConfirmDeleteProfile(false)}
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
        onConfirm={() => void removeDirectory()}
        onCancel={() => setRemovePath(null)}
      />
      <ConfirmDialog
        open={switchTo !== null}
        title="丢弃未保存的修改？"
        description="切换配置将丢弃未保存的修改。"
        confirmLabel="丢弃并切换"
        cancelLabel="继续编辑"
        onConfirm={() => {
          if (switchTo) switchProfile(switchTo);
          setSwitchTo(null);
        }}
        onCancel={() => setSwitchTo(null)}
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
