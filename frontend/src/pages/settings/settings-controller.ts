// SettingsController: the state of the settings page and the operations its
// tabs call. It loads the settings snapshot, keeps one draft of it (the
// editor) until it is saved or discarded, switches, creates and deletes
// presets, runs connection tests and reads model lists per model family,
// and shows the page's notice and error. The pure rules (the draft, the
// comparison, every body sent) are settings-model.ts; the tab shown and the
// tab picker are the page's.
//
// A Store (src/lib/store.ts): every change publishes a new state object.
// Single-threaded (the page's UI thread); nothing is published after
// `dispose`.

import type { ApiClient } from "../../lib/api";
import type { GlobalSettings, ModelListReply, SettingsSnapshot } from "../../lib/api-types";
import { SETTINGS_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import type { invokeCommand } from "../../lib/host-commands";
import { fadedNotice, shownNotice, withoutFaded, type NoticeSlot } from "../../lib/quiet-notice";
import { Store } from "../../lib/store";
import type { PresetEntry } from "./controls";
import type { ModelFamily, TestFamily } from "./page-context";
import { settingsErrorText as errorText } from "./settings-errors";
import {
  bgRemovalNeedsRuntime,
  bgRemovalTestConfig,
  changedTabs,
  editorFromSnapshot,
  modelListBody,
  presetCreateBody,
  PRESET_TEXTS,
  saveBody,
  serializeEditor,
  testBody,
  type EditorState,
  type PresetFamily,
  type ProbeResult,
  type SecretFamily,
  type TabId,
} from "./settings-model";

export type SettingsApi = Pick<
  ApiClient,
  | "getSettings"
  | "updateSettings"
  | "activateSettingsPreset"
  | "createSettingsPreset"
  | "deleteSettingsPreset"
  | "getSettingsRuntime"
  | "testSettings"
  | "listSettingsModels"
>;

export interface SettingsDeps {
  api: SettingsApi;
  /** A host command: its answer, or null when it failed. */
  invoke: typeof invokeCommand;
}

export type PageDialog =
  | { kind: "switch"; family: PresetFamily; preset: PresetEntry }
  | { kind: "create"; family: PresetFamily; name: string; error: string }
  | { kind: "delete"; family: PresetFamily; preset: PresetEntry };

export interface Loaded {
  snapshot: SettingsSnapshot;
  initial: EditorState;
  baseline: string;
}

export interface SettingsState {
  /** The last snapshot applied and the draft it started; null until the first load. */
  loaded: Loaded | null;
  editor: EditorState | null;
  loadError: string;
  error: string;
  notice: string | null;
  noticeFaded: boolean;
  saving: boolean;
  busy: boolean;
  dialog: PageDialog | null;
  results: Partial<Record<TestFamily, ProbeResult>>;
  runningTest: TestFamily | null;
  lists: Partial<Record<ModelFamily, ModelListReply>>;
  loadingList: ModelFamily | null;
  /** The tabs whose fields differ from the snapshot. */
  dirty: TabId[];
  /** The draft differs from the snapshot in anything the page would save. */
  unsaved: boolean;
}

export class SettingsController extends Store<SettingsState> {
  private readonly deps: SettingsDeps;
  private loaded: Loaded | null = null;
  private editor: EditorState | null = null;
  private loadError = "";
  private error = "";
  private notice: NoticeSlot<string> = null;
  private saving = false;
  private busy = false;
  private dialog: PageDialog | null = null;
  private results: Partial<Record<TestFamily, ProbeResult>> = {};
  private runningTest: TestFamily | null = null;
  private lists: Partial<Record<ModelFamily, ModelListReply>> = {};
  private loadingList: ModelFamily | null = null;
  // Counters that let only the latest test and model list clear their marks,
  // and drop test results that started before the last applied snapshot.
  private testRun = 0;
  private listRun = 0;
  private applied = 0;

  constructor(deps: SettingsDeps) {
    super();
    this.deps = deps;
  }

  protected build(): SettingsState {
    const { loaded, editor } = this;
    return {
      loaded,
      editor,
      loadError: this.loadError,
      error: this.error,
      notice: this.notice?.notice ?? null,
      noticeFaded: this.notice?.faded ?? false,
      saving: this.saving,
      busy: this.busy,
      dialog: this.dialog,
      results: this.results,
      runningTest: this.runningTest,
      lists: this.lists,
      loadingList: this.loadingList,
      dirty: loaded && editor ? changedTabs(loaded.initial, editor) : [],
      unsaved: this.unsaved(),
    };
  }

  private unsaved(): boolean {
    return Boolean(this.loaded && this.editor && serializeEditor(this.editor) !== this.loaded.baseline);
  }

  start(): void {
    writeStoredContext(SETTINGS_CONTEXT_KEY, { title: "设置", detail: "模型与工具配置" });
    this.deps.api.getSettings().then(
      (snapshot) => this.apply(snapshot),
      (failure) => this.update(() => (this.loadError = errorText(failure, "读取设置失败"))),
    );
  }

  /** A snapshot from the service: the draft starts afresh from it. */
  private apply(snapshot: SettingsSnapshot): void {
    const initial = editorFromSnapshot(snapshot);
    this.update(() => {
      this.applied += 1;
      this.loaded = { snapshot, initial, baseline: serializeEditor(initial) };
      this.editor = initial;
      this.results = {};
    });
  }

  /** "放弃修改": the draft of the snapshot last applied. */
  discard(): void {
    if (this.loaded) this.apply(this.loaded.snapshot);
  }

  // ---- the draft ---------------------------------------------------------------

  /** A change to the draft; it hides the notice in its place (the fields below stay put). */
  edit(change: (state: EditorState) => EditorState): void {
    this.update(() => {
      if (this.editor) this.editor = change(this.editor);
      this.notice = fadedNotice(this.notice);
    });
  }

  setGlobal<K extends keyof GlobalSettings>(key: K, value: GlobalSettings[K]): void {
    this.setGlobals({ [key]: value } as Partial<GlobalSettings>);
  }

  setGlobals(values: Partial<GlobalSettings>): void {
    this.edit((state) => ({
      ...state,
      draft: { ...state.draft, global_config: { ...state.draft.global_config, ...values } },
    }));
  }

  setSecret(family: SecretFamily, field: EditorState["secrets"][SecretFamily]): void {
    this.edit((state) => ({ ...state, secrets: { ...state.secrets, [family]: field } }));
  }

  async save(): Promise<void> {
    const { editor, loaded } = this;
    if (!editor || !loaded) return;
    this.update(() => {
      this.saving = true;
      this.error = "";
    });
    try {
      this.apply(await this.deps.api.updateSettings(saveBody(editor, loaded.snapshot)));
      this.showNotice("设置已保存并生效");
    } catch (failure) {
      this.fail(errorText(failure, "保存失败"));
    } finally {
      this.update(() => (this.saving = false));
    }
  }

  // ---- notice and error --------------------------------------------------------

  private showNotice(text: string): void {
    this.update(() => (this.notice = shownNotice(text)));
  }

  /** Another tab: a faded notice goes. */
  dropFadedNotice(): void {
    const next = withoutFaded(this.notice);
    if (next !== this.notice) this.update(() => (this.notice = next));
  }

  /** A tab's own success: the notice, and no error. */
  notify(text: string): void {
    this.update(() => {
      this.error = "";
      this.notice = shownNotice(text);
    });
  }

  fail(text: string): void {
    this.update(() => (this.error = text));
  }

  dismissError(): void {
    this.fail("");
  }

  // ---- presets -----------------------------------------------------------------

  private async reloadAfter(operation: () => Promise<unknown>, success: string, fallback: string): Promise<void> {
    this.update(() => {
      this.busy = true;
      this.error = "";
    });
    try {
      await operation();
      this.apply(await this.deps.api.getSettings());
      this.showNotice(success);
    } catch (failure) {
      this.fail(errorText(failure, fallback));
    } finally {
      this.update(() => (this.busy = false));
    }
  }

  activate(family: PresetFamily, preset: PresetEntry): void {
    void this.reloadAfter(() => this.deps.api.activateSettingsPreset(family, preset.id), "预设已切换", "切换预设失败");
  }

  /** A preset chosen in a tab: unsaved changes are dropped only once the user agrees. */
  switchPreset(family: PresetFamily, preset: PresetEntry): void {
    if (this.unsaved()) this.update(() => (this.dialog = { kind: "switch", family, preset }));
    else this.activate(family, preset);
  }

  askCreatePreset(family: PresetFamily): void {
    this.update(() => (this.dialog = { kind: "create", family, name: PRESET_TEXTS[family].defaultName, error: "" }));
  }

  askDeletePreset(family: PresetFamily, preset: PresetEntry): void {
    this.update(() => (this.dialog = { kind: "delete", family, preset }));
  }

  closeDialog(): void {
    this.update(() => (this.dialog = null));
  }

  setPresetName(name: string): void {
    const dialog = this.dialog;
    if (dialog?.kind === "create") this.update(() => (this.dialog = { ...dialog, name, error: "" }));
  }

  confirmCreate(): void {
    const { dialog, editor } = this;
    if (dialog?.kind !== "create" || !editor) return;
    if (!dialog.name.trim()) {
      this.update(() => (this.dialog = { ...dialog, error: "请输入预设名称" }));
      return;
    }
    this.closeDialog();
    void this.reloadAfter(
      () => this.deps.api.createSettingsPreset(dialog.family, presetCreateBody(editor, dialog.family, dialog.name)),
      "新预设已创建并激活",
      "创建预设失败",
    );
  }

  deletePreset(family: PresetFamily, preset: PresetEntry): void {
    void this.reloadAfter(() => this.deps.api.deleteSettingsPreset(family, preset.id), "预设已删除", "删除预设失败");
  }

  // ---- connection tests and model lists ------------------------------------------

  async runTest(family: TestFamily): Promise<void> {
    const { editor, loaded } = this;
    if (!editor || !loaded) return;
    const mine = ++this.testRun;
    const epoch = this.applied;
    this.update(() => (this.runningTest = family));
    let result: ProbeResult;
    try {
      if (family === "bg_removal") {
        const runtime = bgRemovalNeedsRuntime(editor, loaded.snapshot)
          ? await this.deps.api.getSettingsRuntime("bg_removal")
          : null;
        const answer = await this.deps.invoke("test_bg_removal_connection", {
          config: bgRemovalTestConfig(editor, loaded.snapshot, runtime),
        });
        result = answer
          ? {
              status: answer.status === "ok" ? "ok" : "error",
              code: answer.status === "ok" ? "ok" : "unknown",
              message: answer.message,
            }
          : { status: "error", code: "desktop_unavailable", message: "桌面端不可用，无法执行抠图连接测试。" };
      } else {
        result = await this.deps.api.testSettings(testBody(editor, family));
      }
    } catch (failure) {
      result = { status: "error", code: "request_failed", message: errorText(failure, "连接测试失败") };
      this.error = "";
    }
    this.update(() => {
      if (epoch === this.applied) this.results = { ...this.results, [family]: result };
      if (mine === this.testRun) this.runningTest = null;
    });
  }

  async fetchModels(family: ModelFamily): Promise<void> {
    const editor = this.editor;
    if (!editor) return;
    const mine = ++this.listRun;
    this.update(() => (this.loadingList = family));
    let list: ModelListReply;
    try {
      list = await this.deps.api.listSettingsModels(modelListBody(editor, family));
    } catch (failure) {
      list = {
        status: "error",
        family,
        code: "request_failed",
        message: errorText(failure, "获取模型列表失败"),
        models: [],
      };
    }
    this.update(() => {
      this.lists = { ...this.lists, [family]: list };
      if (mine === this.listRun) this.loadingList = null;
    });
  }
}
