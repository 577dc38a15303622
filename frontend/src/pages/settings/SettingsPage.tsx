// The settings page: one draft of the whole settings snapshot, edited in five
// tabs and saved or discarded at once; presets, secrets, connection tests and
// model lists per model family. The state and the operations are
// SettingsController's; the component keeps the tab shown and the tab picker.

import { useEffect, useState } from "react";
import { CircleAlert, CircleCheck, LayoutList, Loader2, X } from "lucide-react";
import { useApiClient } from "../../lib/api-context";
import { invokeCommand } from "../../lib/host-commands";
import { useMediaQuery } from "../../lib/media-query";
import { useOwnStore, useStoreState } from "../../lib/store";
import { useRouter } from "../../router";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { LaunchTab } from "./LaunchTab";
import { BgRemovalTab, IconImageTab, TextTab } from "./ModelTabs";
import type { TabProps } from "./page-context";
import { SettingsController } from "./settings-controller";
import { capabilities, PRESET_TEXTS, tabFromQuery, tabLabel, TABS, type TabId } from "./settings-model";
import { SystemTab } from "./SystemTab";
import "./settings.css";

const WIDE_QUERY = "(min-width: 960px)";

export function SettingsPage() {
  const api = useApiClient();
  const controller = useOwnStore(() => {
    const made = new SettingsController({ api, invoke: invokeCommand });
    made.start();
    return made;
  }, [api]);
  if (!controller) return <Loading error="" />;
  return <Settings controller={controller} />;
}

function Loading({ error }: { error: string }) {
  return (
    <div className="settings-loading" data-testid="settings-loading">
      {error ? (
        <p className="settings-load-error" role="alert">
          <CircleAlert size={16} aria-hidden />
          {error}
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

function Settings({ controller }: { controller: SettingsController }) {
  const { search } = useRouter();
  const state = useStoreState(controller);
  const { loaded, editor, error, notice, noticeFaded, saving, busy, dialog, dirty, unsaved } = state;
  const [tab, setTab] = useState<TabId>(() => tabFromQuery(new URLSearchParams(search).get("tab")));
  const [tabPicker, setTabPicker] = useState(false);
  const wide = useMediaQuery(WIDE_QUERY);

  useEffect(() => setTab(tabFromQuery(new URLSearchParams(search).get("tab"))), [search]);
  // An edit hides the notice in its place (the fields below stay put); another tab drops it.
  useEffect(() => controller.dropFadedNotice(), [tab, controller]);
  useEffect(() => {
    if (wide) setTabPicker(false);
  }, [wide]);

  if (!loaded || !editor) return <Loading error={state.loadError} />;

  const { snapshot } = loaded;

  const openTab = (next: TabId | "vision") => {
    setTab(next === "vision" ? "text" : next);
    setTabPicker(false);
  };

  const props: TabProps = {
    snapshot,
    editor,
    update: (change) => controller.edit(change),
    setGlobal: (key, value) => controller.setGlobal(key, value),
    setGlobals: (values) => controller.setGlobals(values),
    setSecret: (family, field) => controller.setSecret(family, field),
    presets: {
      switchTo: (family, preset) => controller.switchPreset(family, preset),
      create: (family) => controller.askCreatePreset(family),
      remove: (family, preset) => controller.askDeletePreset(family, preset),
    },
    tests: {
      run: (family) => void controller.runTest(family),
      result: (family) => state.results[family] ?? null,
      running: (family) => state.runningTest === family,
    },
    models: {
      fetch: (family) => void controller.fetchModels(family),
      list: (family) => state.lists[family] ?? null,
      loading: (family) => state.loadingList === family,
    },
    openTab,
    notify: (text) => controller.notify(text),
    fail: (text) => controller.fail(text),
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
              onClick={() => controller.dismissError()}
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
            <button type="button" className="qv-button" disabled={saving || busy} onClick={() => controller.discard()}>
              放弃修改
            </button>
            <button
              type="button"
              className="qv-button is-primary"
              disabled={saving || busy}
              onClick={() => void controller.save()}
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
          onCancel={() => controller.closeDialog()}
          onConfirm={() => controller.activate(dialog.family, dialog.preset)}
        />
      )}

      {dialog?.kind === "create" && (
        <Dialog
          title={PRESET_TEXTS[dialog.family].title}
          description="输入一个清晰的预设名称。创建后会基于当前草稿生成新的激活预设。"
          closeLabel="关闭"
          onClose={() => controller.closeDialog()}
          actions={
            <>
              <button type="button" className="qv-button" onClick={() => controller.closeDialog()}>
                取消
              </button>
              <button
                type="button"
                className="qv-button is-primary"
                disabled={!dialog.name.trim()}
                onClick={() => controller.confirmCreate()}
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
            onChange={(event) => controller.setPresetName(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") controller.confirmCreate();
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
          onCancel={() => controller.closeDialog()}
          onConfirm={() => controller.deletePreset(dialog.family, dialog.preset)}
        />
      )}
    </div>
  );
}
