// RulesController: the state of the rules page and the operations it calls.
// It loads the target profiles and the default one, keeps the selected
// profile (stored across visits), the edited name and rules until saved,
// the rule drafts the chat model proposes, the create form and the three
// confirmations; adding or removing a directory saves at once, pending
// edits with it. The pure rules are rules-model.ts.
//
// A Store (src/lib/store.ts): every change publishes a new state object.
// Single-threaded (the page's UI thread); nothing is published after
// `dispose`.

import type { ApiClient } from "../../lib/api";
import type { RuleDraftItem, TargetProfile, TargetProfileDirectory } from "../../lib/api-types";
import { toUserMessage } from "../../lib/errors";
import { RULES_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import type { inspectPaths, pickDirectories, pickDirectory } from "../../lib/host-commands";
import { Store } from "../../lib/store";
import type { Timers } from "../../lib/stream-status";
import {
  bufferKey,
  chooseSelectedId,
  dedupeLaterWins,
  directoriesForSave,
  effectiveName,
  isDirty,
  mergeDrafts,
  newDirectories,
  SELECTED_PROFILE_KEY,
  withoutExtension,
  withoutProfile,
  type EditBuffer,
} from "./rules-model";

export type RulesApi = Pick<
  ApiClient,
  | "getTargetProfiles"
  | "getSettings"
  | "createTargetProfile"
  | "updateTargetProfile"
  | "deleteTargetProfile"
  | "generateProfileRuleDrafts"
  | "updateSettings"
>;

export interface RulesDeps {
  api: RulesApi;
  isDesktop: () => boolean;
  inspectPaths: typeof inspectPaths;
  pickDirectories: typeof pickDirectories;
  pickDirectory: typeof pickDirectory;
  /** A path the user types where no host picks folders; null when none was given. */
  askPath: (question: string) => string | null;
  copyText: (text: string) => Promise<void>;
  timers: Timers;
}

export interface DraftState {
  loading: boolean;
  /** The directory a draft is asked for; null while the whole profile's are. */
  loadingPath: string | null;
  items: Record<string, RuleDraftItem>;
  error: string | null;
}

export interface RulesState {
  /** Null until the first load has ended. */
  profiles: TargetProfile[] | null;
  selected: TargetProfile | null;
  defaultId: string;
  /** The last operation's failure, else the load's. */
  banner: string | null;
  buffer: EditBuffer;
  nameEdit: string | null;
  /** The name or a rule differs from the stored profile. */
  dirty: boolean;
  saving: boolean;
  saved: boolean;
  drafts: DraftState;
  busy: boolean;
  formOpen: boolean;
  formName: string;
  confirmDeleteProfile: boolean;
  removePath: string | null;
  /** The profile to switch to once the user agrees to drop the unsaved edits. */
  switchTo: string | null;
  copiedPath: string | null;
}

const NO_DRAFTS: DraftState = { loading: false, loadingPath: null, items: {}, error: null };
const NO_PATHS_TEXT = "没有识别到文件夹。请直接从文件管理器拖入文件夹，或点击「添加目录」选择。";
const NO_FOLDERS_TEXT = "拖入的内容里没有文件夹。请拖入文件夹（目录），或点击「添加目录」选择。";
export const COPIED_MS = 1500;

export class RulesController extends Store<RulesState> {
  private readonly deps: RulesDeps;
  private profiles: TargetProfile[] | null = null;
  private selectedId = "";
  private defaultId = "";
  private loadError: string | null = null;
  private operationError: string | null = null;
  private buffer: EditBuffer = {};
  private nameEdit: string | null = null;
  private saving = false;
  private saved = false;
  private drafts: DraftState = NO_DRAFTS;
  private busy = false;
  private formOpen = false;
  private formName = "";
  private confirmDeleteProfile = false;
  private removePath: string | null = null;
  private switchTo: string | null = null;
  private copiedPath: string | null = null;
  private storedId = "";
  private headerDetail: string | null = null;

  constructor(deps: RulesDeps) {
    super();
    this.deps = deps;
  }

  protected build(): RulesState {
    const selected = this.selected();
    return {
      profiles: this.profiles,
      selected,
      defaultId: this.defaultId,
      banner: this.operationError ?? this.loadError,
      buffer: this.buffer,
      nameEdit: this.nameEdit,
      dirty: isDirty(selected, this.buffer, this.nameEdit),
      saving: this.saving,
      saved: this.saved,
      drafts: this.drafts,
      busy: this.busy,
      formOpen: this.formOpen,
      formName: this.formName,
      confirmDeleteProfile: this.confirmDeleteProfile,
      removePath: this.removePath,
      switchTo: this.switchTo,
      copiedPath: this.copiedPath,
    };
  }

  /** The stored selection and the shell's header context follow every change. */
  protected emit(): void {
    if (this.disposed) return;
    if (this.selectedId !== this.storedId) {
      this.storedId = this.selectedId;
      if (this.selectedId) window.localStorage.setItem(SELECTED_PROFILE_KEY, this.selectedId);
    }
    const detail = this.selected()?.name || "规则配置";
    if (detail !== this.headerDetail) {
      this.headerDetail = detail;
      writeStoredContext(RULES_CONTEXT_KEY, { detail });
    }
    super.emit();
  }

  private selected(): TargetProfile | null {
    return this.profiles?.find((p) => p.profile_id === this.selectedId) ?? this.profiles?.[0] ?? null;
  }

  start(): void {
    void this.load();
  }

  private async load(keep?: string): Promise<void> {
    this.update(() => (this.loadError = null));
    try {
      const [items, settings] = await Promise.all([this.deps.api.getTargetProfiles(), this.deps.api.getSettings()]);
      const defaultValue = settings.global_config?.LAUNCH_DEFAULT_TARGET_PROFILE_ID;
      const nextDefault = defaultValue === undefined || defaultValue === null ? "" : String(defaultValue);
      const wanted = keep ?? window.localStorage.getItem(SELECTED_PROFILE_KEY);
      const next = chooseSelectedId(items, wanted, nextDefault);
      this.update(() => {
        this.profiles = items;
        this.defaultId = nextDefault;
        if (this.selectedId !== next) {
          this.nameEdit = null;
          this.drafts = NO_DRAFTS;
          this.saved = false;
        }
        this.selectedId = next;
      });
    } catch (caught) {
      this.update(() => {
        this.loadError = toUserMessage(caught, "读取分类规则失败，请稍后重试。");
        this.profiles = [];
        this.selectedId = "";
      });
    }
  }

  // ---- choosing a profile -------------------------------------------------------

  /** The select's choice: unsaved edits are dropped only once the user agrees. */
  chooseProfile(id: string): void {
    const selected = this.selected();
    if (!selected || id === selected.profile_id) return;
    if (isDirty(selected, this.buffer, this.nameEdit)) {
      this.update(() => (this.switchTo = id));
      return;
    }
    this.switchProfile(id);
  }

  confirmSwitch(): void {
    if (this.switchTo) this.switchProfile(this.switchTo);
    this.update(() => (this.switchTo = null));
  }

  cancelSwitch(): void {
    this.update(() => (this.switchTo = null));
  }

  private switchProfile(id: string): void {
    const selected = this.selected();
    this.update(() => {
      if (selected) this.buffer = withoutProfile(this.buffer, selected.profile_id);
      // whatever changes the selection starts the profile afresh
      this.selectedId = id;
      this.nameEdit = null;
      this.drafts = NO_DRAFTS;
      this.saved = false;
      this.operationError = null;
    });
  }

  // ---- profiles -----------------------------------------------------------------

  private async runBusy(work: () => Promise<void>, failure: string): Promise<void> {
    this.update(() => {
      this.busy = true;
      this.operationError = null;
    });
    try {
      await work();
    } catch (caught) {
      this.update(() => (this.operationError = toUserMessage(caught, failure)));
    } finally {
      this.update(() => (this.busy = false));
    }
  }

  /** "新建": opens the form empty, or closes it. */
  toggleCreateForm(): void {
    this.update(() => {
      if (!this.formOpen) this.formName = "";
      this.formOpen = !this.formOpen;
    });
  }

  /** The empty page's button: the form with a name to start from. */
  startFirstProfile(): void {
    this.update(() => {
      this.formName = "常用分类";
      this.formOpen = true;
    });
  }

  closeCreateForm(): void {
    this.update(() => (this.formOpen = false));
  }

  setFormName(name: string): void {
    this.update(() => (this.formName = name));
  }

  createProfile(): Promise<void> {
    return this.runBusy(async () => {
      const item = await this.deps.api.createTargetProfile({
        name: this.formName.trim() || "未命名规则",
        directories: [],
      });
      this.update(() => {
        this.formName = "";
        this.formOpen = false;
      });
      await this.load(item.profile_id);
    }, "创建规则配置失败，请再试一次。");
  }

  askDeleteProfile(open: boolean): void {
    this.update(() => (this.confirmDeleteProfile = open));
  }

  deleteProfile(): Promise<void> {
    return this.runBusy(async () => {
      const selected = this.selected();
      if (!selected) return;
      await this.deps.api.deleteTargetProfile(selected.profile_id);
      if (selected.profile_id === this.defaultId) {
        await this.deps.api.updateSettings({ global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: "" } });
      }
      this.update(() => {
        this.buffer = withoutProfile(this.buffer, selected.profile_id);
        this.confirmDeleteProfile = false;
      });
      // the stored selection names a profile that is gone: the fallback rule picks anew
      window.localStorage.removeItem(SELECTED_PROFILE_KEY);
      await this.load();
    }, "删除规则配置失败，请再试一次。");
  }

  toggleDefault(): Promise<void> {
    return this.runBusy(async () => {
      const selected = this.selected();
      if (!selected) return;
      const value = selected.profile_id === this.defaultId ? "" : selected.profile_id;
      await this.deps.api.updateSettings({ global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: value } });
      this.update(() => (this.defaultId = value));
    }, "设置默认配置失败，请再试一次。");
  }

  // ---- name and rules -----------------------------------------------------------

  setName(name: string): void {
    this.update(() => {
      this.saved = false;
      this.nameEdit = name;
    });
  }

  setRule(path: string, text: string): void {
    const selected = this.selected();
    if (!selected) return;
    this.update(() => {
      this.saved = false;
      this.buffer = { ...this.buffer, [bufferKey(selected.profile_id, path)]: text };
    });
  }

  async save(): Promise<void> {
    const selected = this.selected();
    if (!selected) return;
    this.update(() => {
      this.saving = true;
      this.operationError = null;
      this.saved = false;
    });
    try {
      await this.deps.api.updateTargetProfile(selected.profile_id, {
        name: effectiveName(selected, this.nameEdit),
        directories: directoriesForSave(selected, this.buffer),
      });
      this.update(() => {
        this.buffer = withoutProfile(this.buffer, selected.profile_id);
        this.nameEdit = null;
      });
      await this.load(selected.profile_id);
      this.update(() => (this.saved = true));
    } catch (caught) {
      this.update(() => (this.operationError = toUserMessage(caught, "保存规则失败，请再试一次。")));
    } finally {
      this.update(() => (this.saving = false));
    }
  }

  // ---- directories --------------------------------------------------------------

  /** Saves the profile's pending name and rules together with the new directory list. */
  private async saveDirectories(profile: TargetProfile, directories: TargetProfileDirectory[]): Promise<void> {
    await this.deps.api.updateTargetProfile(profile.profile_id, {
      name: effectiveName(profile, this.nameEdit),
      directories,
    });
    this.update(() => (this.nameEdit = null));
    await this.load(profile.profile_id);
  }

  private async mergeDirectories(paths: string[]): Promise<void> {
    const selected = this.selected();
    if (!selected || paths.length === 0) return;
    const added = newDirectories(selected.directories, paths);
    if (added.length === 0) {
      this.update(() => (this.operationError = "这些目录已在当前配置中，或路径无效。"));
      return;
    }
    await this.saveDirectories(selected, [...directoriesForSave(selected, this.buffer), ...added]);
    this.update(() => (this.buffer = withoutProfile(this.buffer, selected.profile_id)));
  }

  /** "添加目录": the host's folder pickers, or a typed path in a browser. */
  async addDirectories(): Promise<void> {
    let paths: string[] = [];
    if (this.deps.isDesktop()) {
      const many = await this.deps.pickDirectories();
      if (many.status === "done" && Array.isArray(many.value))
        paths = many.value.filter((p) => typeof p === "string" && p.trim() !== "");
      if (paths.length === 0) {
        const one = await this.deps.pickDirectory();
        if (one.status === "done" && typeof one.value === "string" && one.value.trim()) paths = [one.value];
      }
    } else {
      const typed = this.deps.askPath("请输入要添加的目标目录完整路径")?.trim();
      if (typed) paths = [typed];
    }
    if (paths.length === 0) return;
    await this.runBusy(() => this.mergeDirectories(paths), "添加目录失败，请再试一次。");
  }

  askRemoveDirectory(path: string | null): void {
    this.update(() => (this.removePath = path));
  }

  removeDirectory(): Promise<void> {
    return this.runBusy(async () => {
      const selected = this.selected();
      const path = this.removePath;
      if (!selected || path === null) return;
      await this.saveDirectories(selected, directoriesForSave(selected, this.buffer, path));
      this.update(() => {
        const buffer = { ...this.buffer };
        delete buffer[bufferKey(selected.profile_id, path)];
        this.buffer = buffer;
        const items = { ...this.drafts.items };
        delete items[path];
        this.drafts = { ...this.drafts, items };
        this.removePath = null;
      });
    }, "移除目录失败，请再试一次。");
  }

  /** Dropped paths (from the page, or from the host's window); only folders join the profile. */
  async dropPaths(paths: string[], fromPage: boolean): Promise<void> {
    if (!this.selected()) {
      this.update(() => (this.operationError = "请先选择或新建一个规则配置，再拖入文件夹。"));
      return;
    }
    if (this.busy || this.drafts.loading) {
      this.update(() => (this.operationError = "正在处理其他操作，请稍候再试。"));
      return;
    }
    if (fromPage && paths.length === 0) {
      this.update(() => (this.operationError = NO_PATHS_TEXT));
      return;
    }
    // both kinds of drop run under the busy flag and report a failed save
    await this.runBusy(async () => {
      const folders = await this.foldersOf(paths);
      if (folders.length === 0) {
        this.update(() => (this.operationError = NO_FOLDERS_TEXT));
        return;
      }
      await this.mergeDirectories(folders);
    }, "添加目录失败，请再试一次。");
  }

  /** The folders among dropped paths: the host tells; elsewhere paths without an extension. */
  private async foldersOf(paths: string[]): Promise<string[]> {
    const trimmed = paths.map((path) => path.trim()).filter(Boolean);
    let folders: string[] = [];
    if (this.deps.isDesktop() && trimmed.length > 0) {
      const infos = await this.deps.inspectPaths(trimmed);
      folders = infos.filter((info) => info.is_dir).map((info) => info.path);
    }
    if (folders.length === 0) folders = withoutExtension(trimmed);
    return dedupeLaterWins(folders);
  }

  async copyPath(path: string): Promise<void> {
    try {
      await this.deps.copyText(path);
    } catch {
      // a page without clipboard access still shows the path in full
    }
    this.update(() => (this.copiedPath = path));
    this.deps.timers.setTimeout(
      () => this.update(() => this.copiedPath === path && (this.copiedPath = null)),
      COPIED_MS,
    );
  }

  // ---- rule drafts --------------------------------------------------------------

  /** Drafts for one directory, or (`path` null) for the whole profile. */
  async requestDrafts(path: string | null): Promise<void> {
    const selected = this.selected();
    if (!selected) return;
    const setDrafts = (change: Partial<DraftState>) => this.update(() => (this.drafts = { ...this.drafts, ...change }));
    setDrafts({ loading: true, loadingPath: path, error: null });
    try {
      const answer = await this.deps.api.generateProfileRuleDrafts(
        selected.profile_id,
        path === null ? undefined : [path],
      );
      setDrafts({ loading: false, loadingPath: null, items: mergeDrafts(this.drafts.items, answer.items) });
    } catch (caught) {
      setDrafts({
        loading: false,
        loadingPath: null,
        error: toUserMessage(caught, "生成规则初稿失败，请确认模型配置后重试。"),
      });
    }
  }

  acceptAll(): void {
    const selected = this.selected();
    if (!selected) return;
    this.update(() => {
      this.saved = false;
      const buffer = { ...this.buffer };
      for (const item of Object.values(this.drafts.items))
        buffer[bufferKey(selected.profile_id, item.path)] = item.draft_description ?? "";
      this.buffer = buffer;
    });
  }
}
