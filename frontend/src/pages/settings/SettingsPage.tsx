// The settings page: one draft of the whole settings snapshot, edited in five
// tabs and saved or discarded at once; presets, secrets, connection tests and
// model lists per model family.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CircleAlert, CircleCheck, LayoutList, Loader2, X } from "lucide-react";
import { useApiClient } from "../../lib/api-context";
import type { GlobalSettings, ModelListReply, SettingsSnapshot } from "../../lib/api-types";
import { SETTINGS_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import { invokeCommand } from "../../lib/host-commands";
import { settingsErrorText } from "./settings-errors";
import { useRouter } from "../../router";
import { useMediaQuery } from "../../lib/media-query";
import { useQuietNotice } from "../../lib/quiet-notice";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { type PresetEntry } from "./controls";
import { LaunchTab } from "./LaunchTab";
import { BgRemovalTab, IconImageTab, TextTab } from "./ModelTabs";
import type { ModelFamily, TabProps, TestFamily } from "./page-context";
import {
  bgRemovalNeedsRuntime,
  bgRemovalTestConfig,
  capabilities,
  changedTabs,
  editorFromSnapshot,
  modelListBody,
  presetCreateBody,
  PRESET_TEXTS,
  serializeEditor,
  saveBody,
  tabFromQuery,
  tabLabel,
  TABS,
  testBody,
  type EditorState,
  type PresetFamily,
  type ProbeResult,
  type SecretFamily,
  type TabId,
} from "./settings-model";
import { SystemTab } from "./SystemTab";
import "./settings.css";

const WIDE_QUERY = "(min-width: 960px)";

const errorText = settingsErrorText;

type PageDialog =
  | { kind: "switch"; family: PresetFamily; preset: PresetEntry }
  | { kind: "create"; family: PresetFamily; name: string; error: string }
  | { kind: "delete"; family: PresetFamily; preset: PresetEntry };

interface Loaded {
  snapshot: SettingsSnapshot;
  initial: EditorState;
  baseline: string;
}

export function SettingsPage() {
  const client = useApiClient();
  const { search } = useRouter();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [loadError, setLoadError] = useState("");
  const [tab, setTab] = useState<TabId>(() => tabFromQuery(new URLSearchParams(search).get("tab")));
  const { notice, faded: noticeFaded, show: setNotice, fade: fadeNotice, dropFaded } = useQuietNotice<string>();
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [busy, setBusy] = useState(false);
  const [dialog, setDialog] = useState<PageDialog | null>(null);
  const [tabPicker, setTabPicker] = useState(false);
  const [results, setResults] = useState<Partial<Record<TestFamily, ProbeResult>>>({});
  const [runningTest, setRunningTest] = useState<TestFamily | null>(null);
  const [lists, setLists] = useState<Partial<Record<ModelFamily, ModelListReply>>>({});
  const [loadingList, setLoadingList] = useState<ModelFamily | null>(null);
  const wide = useMediaQuery(WIDE_QUERY);
  // Counters that let only the latest test and model list clear their marks,
  // and drop test results that started before the last applied snapshot.
  const testRun = useRef(0);
  const listRun = useRef(0);
  const applied = useRef(0);

  useEffect(() => setTab(tabFromQuery(new URLSearchParams(search).get("tab"))), [search]);
  // An edit hides the notice in its place (the fields below stay put); another tab drops it.
  useEffect(() => dropFaded(), [tab, dropFaded]);
  useEffect(() => {
    if (wide) setTabPicker(false);
  }, [wide]);

  const apply = useCallback((snapshot: SettingsSnapshot) => {
    const initial = editorFromSnapshot(snapshot);
    applied.current += 1;
    setLoaded({ snapshot, initial, baseline: serializeEditor(initial) });
    setEditor(initial);
    setResults({});
  }, []);

  useEffect(() => {
    writeStoredContext(SETTINGS_CONTEXT_KEY, { title: "设置", detail: "模型与工具配置" });
    let live = true;
    client
      .getSettings()
      .then((snapshot) => live && apply(snapshot))
      .catch((failure) => live && setLoadError(errorText(failure, "读取设置失败")));
    return () => {
      live = false;
    };
  }, [apply]);

  const dirty = useMemo(() => (loaded && editor ? changedTabs(loaded.initial, editor) : []), [loaded, editor]);
  const unsaved = Boolean(loaded && editor && serializeEditor(editor) !== loaded.baseline);

  const update = useCallback(
    (change: (state: EditorState) => EditorState) => {
      setEditor((state) => (state ? change(state) : state));
      fadeNotice();
    },
    [fadeNotice],
  );

  if (!loaded || !editor) {
    return (
      <div className="settings-loading" data-testid="settings-loading">
        {loadError ? (
          <p className="settings-load-error" role="alert">
            <CircleAlert size={16} aria-hidden />
            {loadError}
          </p>
        ) : (
          <>
            <Loader2 size={20} className="spin" aria-hidden />
            <span>正在读取统一设置快照</span>
          </>
        )}
      </div>
    );
  }

  const { snapshot } = loaded;

  const openTab = (next: TabId | "vision") => {
    setTab(next === "vision" ? "text" : next);
    setTabPicker(false);
  };

  const reloadAfter = async (operation: () => Promise<unknown>, success: string, fallback: string) => {
    setBusy(true);
    setError("");
    try {
      await operation();
      apply(await client.getSettings());
      setNotice(success);
    } catch (failure) {
      setError(errorText(failure, fallback));
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    setSaving(true);
    setError("");
    try {
      apply(await client.updateSettings(saveBody(editor, snapshot)));
      setNotice("设置已保存并生效");
    } catch (failure) {
      setError(errorText(failure, "保存失败"));
    } finally {
      setSaving(false);
    }
  };

  const activate = (family: PresetFamily, preset: PresetEntry) =>
    void reloadAfter(() => client.activateSettingsPreset(family, preset.id), "预设已切换", "切换预设失败");

  const runTest = async (family: TestFamily) => {
    const mine = ++testRun.current;
    const epoch = applied.current;
    setRunningTest(family);
    let result: ProbeResult;
    try {
      if (family === "bg_removal") {
        const runtime = bgRemovalNeedsRuntime(editor, snapshot) ? await client.getSettingsRuntime("bg_removal") : null;
        const answer = await invokeCommand("test_bg_removal_connection", {
          config: bgRemovalTestConfig(editor, snapshot, runtime),
        });
        result = answer
          ? {
              status: answer.status === "ok" ? "ok" : "error",
              code: answer.status === "ok" ? "ok" : "unknown",
              message: answer.message,
            }
          : { status: "error", code: "desktop_unavailable", message: "桌面端不可用，无法执行抠图连接测试。" };
      } else {
        result = await client.testSettings(testBody(editor, family));
      }
    } catch (failure) {
      result = { status: "error", code: "request_failed", message: errorText(failure, "连接测试失败") };
      setError("");
    }
    if (epoch === applied.current) setResults((all) => ({ ...all, [family]: result }));
    if (mine === testRun.current) setRunningTest(null);
  };

  const fetchModels = async (family: ModelFamily) => {
    const mine = ++listRun.current;
    setLoadingList(family);
    let list: ModelListReply;
    try {
      list = await client.listSettingsModels(modelListBody(editor, family));
    } catch (failure) {
      list = {
        status: "error",
        family,
        code: "request_failed",
        message: errorText(failure, "获取模型列表失败"),
        models: [],
      };
    }
    setLists((all) => ({ ...all, [family]: list }));
    if (mine === listRun.current) setLoadingList(null);
  };

  const props: TabProps = {
    snapshot,
    editor,
    update,
    setGlobal: (key, value) =>
      update((state) => ({
        ...state,
        draft: { ...state.draft, global_config: { ...state.draft.global_config, [key]: value } },
      })),
    setGlobals: (values: Partial<GlobalSettings>) =>
      update((state) => ({
        ...state,
        draft: { ...state.draft, global_config: { ...state.draft.global_config, ...values } },
      })),
    setSecret: (family: SecretFamily, field) =>
      update((state) => ({ ...state, secrets: { ...state.secrets, [family]: field } })),
    presets: {
      switchTo: (family, preset) =>
        unsaved ? setDialog({ kind: "switch", family, preset }) : activate(family, preset),
      create: (family) => setDialog({ kind: "create", family, name: PRESET_TEXTS[family].defaultName, error: "" }),
      remove: (family, preset) => setDialog({ kind: "delete", family, preset }),
    },
    tests: {
      run: (family) => void runTest(family),
      result: (family) => results[family] ?? null,
      running: (family) => runningTest === family,
    },
    models: {
      fetch: (family) => void fetchModels(family),
      list: (family) => lists[family] ?? null,
      loading: (family) => loadingList === family,
    },
    openTab,
    notify: (text) => {
      setError("");
      setNotice(text);
    },
    fail: (text) => setError(text),
  };

  const confirmCreate = (current: Extract<PageDialog, { kind: "create" }>) => {
    if (!current.name.trim()) {
      setDialog({ ...current, error: "请输入预设名称" });
      return;
    }
    setDialog(null);
    void reloadAfter(
      () => client.createSettingsPreset(current.family, presetCreateBody(editor, current.family, current.name)),
      "新预设已创建并激活",
      "创建预设失败",
    );
  };

  const caps = capabilities(snapshot.status);
  const ready = caps.filter((cap) => cap.configured).length;
  const tabDot = (id: TabId) =>
    dirty.includes(id) ? <span className="unsaved-dot" role="img" aria-label={`${tabLabel(id)} 有未保存修改`} /> : null;

  const tabButtons = TABS.map((entry) => (
    <button
      key={entry.id}
      type="button"
      className="settings-tab-button"
      aria-current={tab === entry.id ? "page" : undefined}
      onClick={() => openTab(entry.id)}
    >
      <span className="settings-tab-label">
        {entry.label}
        {tabDot(entry.id)}
      </span>
      <span className="settings-tab-text">{entry.description}</span>
    </button>
  ));

  return (
    <div className={wide ? "settings-page is-wide" : "settings-page"}>
      {wide ? (
        <aside className="settings-side">
          <nav aria-label="设置选项">
            <span className="settings-side-title">设置选项</span>
            {tabButtons}
          </nav>
          <div className="capabilities" data-testid="capabilities">
            <div className="capabilities-head">
              <span className="settings-side-title">核心能力状态</span>
              <span className="qv-chip">{ready}/4 就绪</span>
            </div>
            {caps.map((cap) => (
              <button
                key={cap.label}
                type="button"
                className="capability"
                title={`前往${cap.label}配置`}
                onClick={() => openTab(cap.tab)}
              >
                <span>
                  <strong>{cap.label}</strong>
                  <span>{cap.description}</span>
                </span>
                <span
                  className={cap.configured ? "qv-chip is-success" : cap.optional ? "qv-chip" : "qv-chip is-warning"}
                >
                  {cap.configured ? "已配置" : cap.optional ? "可选" : "未配置"}
                </span>
              </button>
            ))}
          </div>
        </aside>
      ) : (
        <div className="settings-strip">
          <div>
            <span className="settings-label">当前分类</span>
            <strong>
              {tabLabel(tab)}
              {tabDot(tab)}
            </strong>
          </div>
          <button type="button" className="qv-button" onClick={() => setTabPicker(true)}>
            <LayoutList size={14} aria-hidden />
            切换分类
          </button>
          <div className="settings-strip-health">
            <span className="settings-label">配置健康</span>
            <span className="qv-chip">{ready} 可用</span>
            {caps.map((cap) => (
              <button
                key={cap.label}
                type="button"
                className={cap.configured ? "chip is-ok" : "chip"}
                title={`前往${cap.label}配置`}
                onClick={() => openTab(cap.tab)}
              >
                {cap.label}
              </button>
            ))}
          </div>
        </div>
      )}

      <div className="settings-content">
        {error && (
          <div className="settings-banner is-error" role="alert">
            <CircleAlert size={16} aria-hidden />
            <div>
              <strong>操作执行失败</strong>
              <p>{error}</p>
            </div>
            <button
              type="button"
              className="qv-button is-icon is-ghost is-small"
              aria-label="关闭"
              onClick={() => setError("")}
            >
              <X size={14} aria-hidden />
            </button>
          </div>
        )}
        {notice && (
          <p className={`settings-notice${noticeFaded ? " is-faded" : ""}`} role="status" aria-hidden={noticeFaded}>
            <CircleCheck size={16} aria-hidden />
            {notice}
          </p>
        )}
        {tab === "text" && <TextTab {...props} />}
        {tab === "launch" && <LaunchTab {...props} />}
        {tab === "icon_image" && <IconImageTab {...props} />}
        {tab === "bg_removal" && <BgRemovalTab {...props} />}
        {tab === "system" && <SystemTab {...props} />}

        {unsaved && (
          <div className="unsaved-bar" role="region" aria-label="未保存的更改">
            <div>
              <strong>有未保存的配置更改</strong>
              <span>{dirty.length > 0 ? `涉及分类：${dirty.map(tabLabel).join("、")}` : "会保存本页未提交的修改"}</span>
            </div>
            <button type="button" className="qv-button" disabled={saving || busy} onClick={() => apply(snapshot)}>
              放弃修改
            </button>
            <button
              type="button"
              className="qv-button is-primary"
              disabled={saving || busy}
              onClick={() => void save()}
            >
              {saving && <Loader2 size={14} className="spin" aria-hidden />}
              保存当前修改
            </button>
          </div>
        )}
      </div>

      {tabPicker && (
        <Dialog title="切换设置分类" closeLabel="关闭" onClose={() => setTabPicker(false)}>
          <div className="tab-picker">{tabButtons}</div>
        </Dialog>
      )}

      {dialog?.kind === "switch" && (
        <ConfirmDialog
          title="放弃修改并切换预设？"
          description="当前预设中有未保存的配置更改，切换后这些修改将丢失，确定继续切换吗？"
          confirmLabel="确认切换"
          role="dialog"
          closeOnConfirm
          onCancel={() => setDialog(null)}
          onConfirm={() => activate(dialog.family, dialog.preset)}
        />
      )}

      {dialog?.kind === "create" && (
        <Dialog
          title={PRESET_TEXTS[dialog.family].title}
          description="输入一个清晰的预设名称。创建后会基于当前草稿生成新的激活预设。"
          closeLabel="关闭"
          onClose={() => setDialog(null)}
          actions={
            <>
              <button type="button" className="qv-button" onClick={() => setDialog(null)}>
                取消
              </button>
              <button
                type="button"
                className="qv-button is-primary"
                disabled={!dialog.name.trim()}
                onClick={() => confirmCreate(dialog)}
              >
                创建并切换
              </button>
            </>
          }
        >
          <label className="settings-label" htmlFor="preset-name">
            预设名称
          </label>
          <input
            id="preset-name"
            className="settings-input"
            value={dialog.name}
            placeholder="请输入预设名称"
            onChange={(event) => setDialog({ ...dialog, name: event.target.value, error: "" })}
            onKeyDown={(event) => {
              if (event.key === "Enter") confirmCreate(dialog);
            }}
          />
          {dialog.error && <p className="settings-hint is-error">{dialog.error}</p>}
        </Dialog>
      )}

      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title="删除预设"
          description={"确定删除“" + dialog.preset.name + "”吗？删除后不能恢复。"}
          confirmLabel="删除"
          tone="danger"
          role="dialog"
          closeOnConfirm
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            const { family, preset } = dialog;
            void reloadAfter(() => client.deleteSettingsPreset(family, preset.id), "预设已删除", "删除预设失败");
          }}
        />
      )}
    </div>
  );
}
