// What the source panel and the window's drops do to the source list.

import type { MutableRefObject } from "react";
import { inspectPaths, listDirectoryEntries, pickDirectories, pickDirectory, pickFiles } from "../../lib/host-commands";
import type { WizardForm } from "./launcher-draft";
import type { SourcePanelActions } from "./SourcePanel";
import {
  folderKey,
  mergeSources,
  newGroupId,
  planImport,
  pruneGroups,
  sourcesFromDrop,
  type DirectoryMode,
  type LauncherSource,
} from "./source-list";

export interface Notice {
  tone: "success" | "info";
  text: string;
}

export interface SourceActionDeps {
  formRef: MutableRefObject<WizardForm>;
  setForm: (change: Partial<WizardForm> | ((current: WizardForm) => WizardForm)) => void;
  setError: (text: string) => void;
  setNotice: (notice: Notice | null) => void;
  showWizard: () => void;
  desktop: boolean;
  /** False once the page has gone away: late answers are dropped. */
  alive: () => boolean;
}

const withSources = (form: WizardForm, sources: LauncherSource[]): WizardForm => ({
  ...form,
  sources,
  sourceImportGroups: pruneGroups(form.sourceImportGroups, sources),
});

export const BROWSER_DROP_TEXT =
  "当前环境暂时无法从拖拽内容里读取本地绝对路径。你可以改用“移动整个文件夹”“添加单个文件”或手动输入路径。";

export function useSourceActions({
  formRef,
  setForm,
  setError,
  setNotice,
  showWizard,
  desktop,
  alive,
}: SourceActionDeps) {
  const addSources = (records: LauncherSource[]) => {
    showWizard();
    setNotice(null);
    setForm((form) => withSources(form, mergeSources([...form.sources, ...records])));
  };

  const removeSource = (source: LauncherSource) => {
    setNotice(null);
    setForm((form) =>
      withSources(
        form,
        form.sources.filter((item) => !(item.path === source.path && item.source_type === source.source_type)),
      ),
    );
  };

  const setDirectoryMode = (path: string, mode: DirectoryMode) => {
    setNotice(null);
    setForm((form) =>
      withSources(
        form,
        mergeSources(
          form.sources.map((item) =>
            item.source_type === "directory" && item.path === path ? { ...item, directory_mode: mode } : item,
          ),
        ),
      ),
    );
  };

  const importDirectoryEntries = async (folder: string, replacePath: string | null = null) => {
    setError("");
    setNotice(null);
    if (!desktop) {
      setError("当前环境还不能直接读取文件夹内容。请在桌面端使用“整理文件夹内容”。");
      return;
    }
    try {
      const listing = await listDirectoryEntries(folder);
      if (!alive()) return;
      const current = formRef.current;
      const outcome = planImport(
        { sources: current.sources, groups: current.sourceImportGroups },
        folder,
        listing,
        replacePath,
        newGroupId(),
      );
      if (outcome.kind === "error") return setError(outcome.text);
      if (outcome.kind === "info") return setNotice({ tone: "info", text: outcome.text });
      showWizard();
      setForm((form) => ({ ...form, sources: outcome.state.sources, sourceImportGroups: outcome.state.groups }));
      setNotice({ tone: "success", text: outcome.text });
    } catch {
      if (alive()) setError("现在还不能读取这个文件夹的内容，请检查桌面端是否正常运行。");
    }
  };

  const dropSources = async (paths: string[]) => {
    const wanted = paths.map((path) => path.trim()).filter((path) => path);
    const infos = wanted.length > 0 ? await inspectPaths(wanted) : [];
    if (!alive()) return;
    const records = sourcesFromDrop(wanted, infos);
    if (records.length === 0) return setError(BROWSER_DROP_TEXT);
    addSources(records);
    setError("");
  };

  const actions: SourcePanelActions = {
    remove: removeSource,
    importInside: (source) => void importDirectoryEntries(source.path, source.path),
    moveWhole: (source) => setDirectoryMode(source.path, "atomic"),
    toggleGroup: (groupId) =>
      setForm((form) => ({
        ...form,
        sourceImportGroups: form.sourceImportGroups.map((group) =>
          group.group_id === groupId ? { ...group, expanded: !group.expanded } : group,
        ),
      })),
    removeGroup: (groupId) => {
      setNotice(null);
      setForm((form) => {
        const group = form.sourceImportGroups.find((item) => item.group_id === groupId);
        const keys = new Set(group?.item_keys ?? []);
        const sources = form.sources.filter((source) => !keys.has(`${source.source_type}:${folderKey(source.path)}`));
        return withSources(
          { ...form, sourceImportGroups: form.sourceImportGroups.filter((item) => item.group_id !== groupId) },
          sources,
        );
      });
    },
    pickContents: async () => {
      const outcome = await pickDirectory();
      if (alive() && outcome.status === "done" && outcome.value) await importDirectoryEntries(outcome.value, null);
    },
    pickWholeFolders: async () => {
      const outcome = await pickDirectories();
      if (!alive() || outcome.status !== "done" || !outcome.value?.length) return;
      addSources(outcome.value.map((path) => ({ source_type: "directory", path, directory_mode: "atomic" })));
    },
    pickFiles: async () => {
      const outcome = await pickFiles();
      if (!alive() || outcome.status !== "done" || !outcome.value?.length) return;
      addSources(outcome.value.map((path) => ({ source_type: "file", path })));
    },
    importFolder: (folder) => void importDirectoryEntries(folder, null),
    addTyped: () => {
      const { sourceDraftPath, sourceDraftType } = formRef.current;
      const path = sourceDraftPath.trim();
      if (!path) return setError("请先输入文件或文件夹路径。");
      addSources([
        sourceDraftType === "file"
          ? { source_type: "file", path }
          : { source_type: "directory", path, directory_mode: "atomic" },
      ]);
      setForm({ sourceDraftPath: "" });
      setError("");
    },
    setDraftType: (type) => setForm({ sourceDraftType: type }),
    setDraftPath: (text) => setForm({ sourceDraftPath: text }),
    toggleManualInput: () => setForm((form) => ({ ...form, showManualInput: !form.showManualInput })),
    clear: () => {
      setNotice(null);
      setError("");
      setForm((form) => ({
        ...form,
        sources: [],
        sourceImportGroups: [],
        sourceDraftPath: "",
        showManualInput: false,
      }));
    },
  };

  return { actions, addSources, dropSources, importDirectoryEntries };
}
