// The icon workbench page: an icon session over target folders, the
// analyse -> template -> generate chain with live progress from the session's
// event stream, style templates, the version preview, and the desktop-only
// actions (applying icons, restoring, background removal) that carry tasks,
// results and images between the service and the host.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  AlertCircle,
  FolderPlus,
  History,
  Layers,
  Loader2,
  Palette,
  Plus,
  RefreshCw,
  Settings2,
  Sparkles,
  Trash2,
  Wand2,
  X,
} from "lucide-react";
import { useApiClient } from "../../lib/api-context";
import type {
  FolderIconCandidate,
  IconConfigPayload,
  IconPreviewVersion,
  IconSession,
  IconTemplate,
} from "../../lib/api-types";
import { findDropZone, isDragLeaveEvent, isDragOverEvent, isDropEvent, useWindowDrops } from "../../lib/drops";
import { openIconSessionEventStream, type EventStreamHandle } from "../../lib/event-stream";
import { isUnreachableError, UserFacingError } from "../../lib/errors";
import { ICONS_CONTEXT_KEY, writeStoredContext } from "../../lib/header-context";
import { invokeCommand, isDesktopApp, openDirectory, pickDirectories } from "../../lib/host-commands";
import { getApiBaseUrl, getApiToken, resolveRuntimeConfig, RUNTIME_READY_EVENT } from "../../lib/runtime";
import { Link } from "../../router";
import { FolderCard } from "./FolderCard";
import { HistoryDrawer, type HistoryState } from "./HistoryDrawer";
import { ConfirmDialog } from "../../components/Dialog";
import {
  appendPlaceholder,
  batchApplyDetail,
  batchRemovalHint,
  batchRemovalNotice,
  configReason as configReasonOf,
  decodeDataUrl,
  firstAppliedPath,
  generationBlockReason,
  generationOutcome,
  iconErrorText,
  importPathsOf,
  isReadyForApply,
  owningFolder,
  parseStoredWorkspace,
  progressFromEvent,
  progressView,
  removalCandidates,
  removalFailureText,
  runSteps,
  runWorkers,
  selectionAfterReload,
  singleApplyNotice,
  STAGE_NAMES,
  versionImageUrl,
  withVersionIds,
  WORKSPACE_KEY,
  type BatchRemovalProgress,
  type Notice,
  type ProgressRecord,
} from "./icon-model";
import { TemplateManager, TemplatePicker, type TemplateDrafts } from "./TemplatePanels";
import { VersionPreview } from "./VersionPreview";
import "./icons.css";

type ConnectionState = "offline" | "connecting" | "connected" | "reconnecting";
const CONNECTION_TEXT: Record<ConnectionState, string> = {
  offline: "离线模式",
  connecting: "连接中",
  connected: "",
  reconnecting: "重连中",
};

const NO_DRAFTS: TemplateDrafts = { name: "", description: "", prompt: "" };
const EMPTY_HISTORY: HistoryState = { items: [], loading: false, error: "", openingId: "", deletingId: "" };

const CONFIG_NOTICES: Record<string, { title: string; text: string; link: string; href: string }> = {
  请先在设置中配置文本模型: {
    title: "AI 文本模型尚未配置",
    text: "未配置文本模型时，系统无法稳定完成目录分析和图标提示词生成。建议先前往“设置 > 文本模型”完成配置。",
    link: "去配置文本模型",
    href: "/settings?tab=text",
  },
  请先在设置中配置图标生图模型: {
    title: "AI 生图模型尚未配置",
    text: "未配置生图模型时，系统无法生成图标预览。建议先前往“设置 > 图标生图”完成配置。",
    link: "去配置图标生图",
    href: "/settings?tab=icon_image",
  },
};

interface RemovalResult {
  ok: boolean;
  text: string;
}

export function IconsPage() {
  const client = useApiClient();
  const desktop = isDesktopApp();
  const [session, setSession] = useState<IconSession | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState<(Notice & { fading: boolean }) | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [progress, setProgress] = useState<ProgressRecord | null>(null);
  const [expandedId, setExpandedId] = useState<string | null>(null);
  const [config, setConfig] = useState<IconConfigPayload["config"] | null>(null);
  const [connection, setConnection] = useState<ConnectionState>("offline");
  const [runtimeTick, setRuntimeTick] = useState(0);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [history, setHistory] = useState<HistoryState>(EMPTY_HISTORY);
  const [historyDeleteId, setHistoryDeleteId] = useState<string | null>(null);
  const [zoomed, setZoomed] = useState<IconPreviewVersion | null>(null);
  const [singleApply, setSingleApply] = useState<{ folderId: string; versionId: string } | null>(null);
  const [batchApplying, setBatchApplying] = useState(false);
  const [restoreFolder, setRestoreFolder] = useState<FolderIconCandidate | null>(null);
  const [removalKeys, setRemovalKeys] = useState<Set<string>>(() => new Set());
  const [batchRemoval, setBatchRemoval] = useState<BatchRemovalProgress | null>(null);
  const [resetOpen, setResetOpen] = useState(false);
  const [restoring, setRestoring] = useState(true);
  const [highlight, setHighlight] = useState(false);
  const [, setWindowDrag] = useState(false);
  // templates
  const [templates, setTemplates] = useState<IconTemplate[]>([]);
  const [templatesLoading, setTemplatesLoading] = useState(true);
  const [templatesReady, setTemplatesReady] = useState(false);
  const [selectedTemplateId, setSelectedTemplateId] = useState("");
  const [drafts, setDrafts] = useState<TemplateDrafts>(NO_DRAFTS);
  const [templateActing, setTemplateActing] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [managerOpen, setManagerOpen] = useState(false);

  const sessionRef = useRef<IconSession | null>(null);
  // Progress events move the record only while this page's own run is going:
  // a late event of a finished run must not bring "processing" back.
  const runActive = useRef(false);
  const batchApplyStarted = useRef(false);
  const noticeTimers = useRef<number[]>([]);
  const listRef = useRef<HTMLDivElement>(null);
  const streamRef = useRef<EventStreamHandle | null>(null);
  const offlineTimer = useRef<number | null>(null);
  const disconnectShown = useRef(false);

  const processing = busy !== null || progress !== null;
  const selectedTemplate = templates.find((t) => t.template_id === selectedTemplateId) ?? null;
  const reason = configReasonOf(config);
  const blockReason = generationBlockReason({
    session,
    templates,
    selectedTemplateId,
    configReason: reason,
    processing,
  });
  const readyCount = session?.folders.filter(isReadyForApply).length ?? 0;
  const batchRunning = progress !== null || batchApplying || batchRemoval !== null;

  // ---- notices and session records --------------------------------------------------

  const showNotice = useCallback((message: string, detail?: string, actionPath?: string) => {
    for (const timer of noticeTimers.current) window.clearTimeout(timer);
    noticeTimers.current = [];
    if (!message) {
      setNotice(null);
      return;
    }
    setNotice({ message, detail, actionPath, fading: false });
    noticeTimers.current.push(
      window.setTimeout(() => setNotice((n) => (n ? { ...n, fading: true } : n)), 2600),
      window.setTimeout(() => setNotice(null), 2960),
    );
  }, []);

  useEffect(() => () => noticeTimers.current.forEach((t) => window.clearTimeout(t)), []);

  const takeSession = useCallback((next: IconSession) => {
    sessionRef.current = next;
    setSession(next);
    setExpandedId((id) => (id && next.folders.some((f) => f.folder_id === id) ? id : null));
    setZoomed((v) => {
      if (!v) return null;
      for (const f of next.folders) {
        const found = f.versions.find((x) => x.version_id === v.version_id);
        if (found) return found;
      }
      return null;
    });
  }, []);

  const clearWorkspace = useCallback(() => {
    sessionRef.current = null;
    setSession(null);
    setExpandedId(null);
    setZoomed(null);
    setProgress(null);
    window.localStorage.removeItem(WORKSPACE_KEY);
  }, []);

  // ---- templates ------------------------------------------------------------------

  const reloadTemplates = useCallback(async (preferred?: string) => {
    setTemplatesLoading(true);
    try {
      const list = await client.listIconTemplates();
      setTemplates(list);
      setSelectedTemplateId((current) => selectionAfterReload(list, current, preferred));
    } catch {
      setError("刷新模板失败");
    } finally {
      setTemplatesLoading(false);
    }
  }, []);

  // ---- start-up --------------------------------------------------------------------

  useEffect(() => {
    let cancelled = false;
    client
      .getIconConfig()
      .then((payload) => !cancelled && setConfig(payload.config))
      .catch(() => !cancelled && setConfig(null));
    client
      .listIconTemplates()
      .then((list) => !cancelled && setTemplates(list))
      .catch((e) => !cancelled && setError(e instanceof Error && e.message ? e.message : "加载模板失败"))
      .finally(() => {
        if (cancelled) return;
        setTemplatesLoading(false);
        setTemplatesReady(true);
      });
    const stored = parseStoredWorkspace(window.localStorage.getItem(WORKSPACE_KEY));
    if (stored === null || stored === "unreadable") {
      setRestoring(false);
    } else {
      if (stored.selectedTemplateId) setSelectedTemplateId(stored.selectedTemplateId);
      setExpandedId(stored.expandedFolderId);
      client
        .getIconSession(stored.sessionId)
        .then((record) => {
          if (cancelled) return;
          sessionRef.current = record;
          setSession(record);
          setExpandedId((id) => (id && record.folders.some((f) => f.folder_id === id) ? id : null));
          if (record.folders.length > 0 && !batchApplyStarted.current)
            showNotice("已恢复上次图标工作区，目标列表和展开状态已还原。");
        })
        .catch(() => !cancelled && window.localStorage.removeItem(WORKSPACE_KEY))
        .finally(() => !cancelled && setRestoring(false));
    }
    const onRuntime = () => setRuntimeTick((n) => n + 1);
    window.addEventListener(RUNTIME_READY_EVENT, onRuntime);
    return () => {
      cancelled = true;
      window.removeEventListener(RUNTIME_READY_EVENT, onRuntime);
    };
  }, [showNotice]);

  // Storing the workspace and the header context.
  useEffect(() => {
    if (!session || restoring) return;
    window.localStorage.setItem(
      WORKSPACE_KEY,
      JSON.stringify({ sessionId: session.session_id, selectedTemplateId, expandedFolderId: expandedId }),
    );
  }, [session, selectedTemplateId, expandedId, restoring]);

  const folderCount = session?.folders.length ?? 0;
  useEffect(() => {
    writeStoredContext(ICONS_CONTEXT_KEY, { detail: folderCount > 0 ? `${folderCount} 个目标` : "图标生成" });
  }, [folderCount]);

  // ---- event stream -----------------------------------------------------------------

  const sessionId = session?.session_id ?? null;
  const baseUrl = getApiBaseUrl();
  const token = getApiToken();

  const clearOfflineTimer = () => {
    if (offlineTimer.current !== null) window.clearTimeout(offlineTimer.current);
    offlineTimer.current = null;
  };
  const startOfflineTimer = () => {
    clearOfflineTimer();
    offlineTimer.current = window.setTimeout(() => setConnection("offline"), 5000);
  };

  const openStream = useCallback(
    (id: string, quiet: boolean) => {
      streamRef.current?.close();
      streamRef.current = openIconSessionEventStream({
        baseUrl: getApiBaseUrl(),
        accessToken: getApiToken(),
        sessionId: id,
        onEvent: (payload) => {
          clearOfflineTimer();
          disconnectShown.current = false;
          setConnection("connected");
          const snapshot = payload.session_snapshot as IconSession | undefined;
          if (snapshot && typeof snapshot === "object" && snapshot.session_id === sessionRef.current?.session_id)
            takeSession(snapshot);
          const reported = payload.progress;
          if (reported && typeof reported === "object" && runActive.current) {
            setProgress((previous) => progressFromEvent(previous, reported as Record<string, unknown>));
          }
        },
        onError: () => {
          setConnection("reconnecting");
          if (quiet) return;
          if (!disconnectShown.current) {
            disconnectShown.current = true;
            showNotice("图标工坊实时连接已断开，当前进度可能不是最新状态。");
          }
          startOfflineTimer();
        },
      });
    },
    [showNotice, takeSession],
  );

  useEffect(() => {
    clearOfflineTimer();
    if (!sessionId) {
      setConnection("offline");
      return;
    }
    setConnection("connecting");
    disconnectShown.current = false;
    startOfflineTimer();
    openStream(sessionId, false);
    return () => {
      streamRef.current?.close();
      streamRef.current = null;
      clearOfflineTimer();
    };
  }, [sessionId, baseUrl, token, runtimeTick, openStream]);

  const reconnect = async () => {
    const id = sessionRef.current?.session_id;
    if (!id) return;
    clearOfflineTimer();
    setConnection("connecting");
    openStream(id, true);
    try {
      takeSession(await client.getIconSession(id));
    } catch {
      setError("重新连接失败");
    }
  };

  // ---- folders ---------------------------------------------------------------------

  const addTargets = async (paths: string[]) => {
    if (paths.length === 0) return;
    setError("");
    const open = sessionRef.current;
    setBusy(open ? "正在添加目标..." : "正在创建任务...");
    try {
      takeSession(
        open ? await client.updateIconTargets(open.session_id, paths, "append") : await client.createIconSession(paths),
      );
    } catch (e) {
      setError(iconErrorText(e, "载入文件夹失败"));
    } finally {
      setBusy(null);
    }
  };

  const chooseFolders = async () => {
    setError("");
    try {
      let paths: string[] = [];
      if (desktop) {
        const outcome = await pickDirectories();
        if (outcome.status === "done" && Array.isArray(outcome.value)) paths = outcome.value;
      } else {
        const picked = await client.selectDir();
        if (picked.path) paths = [picked.path];
      }
      await addTargets(paths);
    } catch (e) {
      setError(iconErrorText(e, "选择目标失败"));
    }
  };

  const onListDrop = (event: React.DragEvent) => {
    event.preventDefault();
    setHighlight(false);
    const files = Array.from(event.dataTransfer.files);
    const paths = files.map((f) => (f as File & { path?: string }).path ?? "").filter((p) => p);
    if (files.length > 0 && paths.length === 0) {
      if (!desktop) showNotice("网页模式暂不支持拖入文件夹，请使用选择按钮。");
      return;
    }
    void addTargets(paths);
  };

  const addTargetsRef = useRef(addTargets);
  addTargetsRef.current = addTargets;

  // Folders an organising result hands over (/icons?import_paths=[...]) are added once,
  // after the stored workspace is back, and leave the address so a reload adds nothing.
  const importHandled = useRef(false);
  useEffect(() => {
    if (restoring || importHandled.current) return;
    importHandled.current = true;
    const paths = importPathsOf(window.location.search);
    if (paths.length === 0) return;
    const url = new URL(window.location.href);
    url.searchParams.delete("import_paths");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    void addTargetsRef.current(paths);
  }, [restoring]);
  useWindowDrops((event) => {
    if (isDragLeaveEvent(event)) {
      setWindowDrag(false);
      setHighlight(false);
      return;
    }
    const inZone = event.position
      ? findDropZone(event.position, [{ key: "target", element: listRef.current }]) === "target"
      : false;
    if (isDragOverEvent(event)) {
      setWindowDrag(true);
      setHighlight(inZone);
    } else if (isDropEvent(event)) {
      setWindowDrag(false);
      setHighlight(false);
      if (inZone && event.paths && event.paths.length > 0) void addTargetsRef.current(event.paths);
    }
  });

  const resetFolders = async () => {
    const open = sessionRef.current;
    if (!open) {
      setResetOpen(false);
      return;
    }
    setBusy("正在重置...");
    try {
      takeSession(await client.updateIconTargets(open.session_id, [], "replace"));
      setResetOpen(false);
    } catch (e) {
      setError(iconErrorText(e, "重置工作台失败"));
    } finally {
      setBusy(null);
    }
  };

  const withBusy = async (
    label: string,
    fallback: string,
    run: (id: string) => Promise<IconSession>,
    done?: () => void,
  ) => {
    const open = sessionRef.current;
    if (!open) return;
    setError("");
    setBusy(label);
    try {
      takeSession(await run(open.session_id));
      done?.();
    } catch (e) {
      setError(iconErrorText(e, fallback));
    } finally {
      setBusy(null);
    }
  };

  const removeFolder = (folderId: string) =>
    withBusy("正在移除...", "移除失败", (id) => client.removeIconTarget(id, folderId));
  const selectVersion = (folderId: string, version: IconPreviewVersion) =>
    withBusy("正在切换版本...", "切换版本失败", (id) => client.selectIconVersion(id, folderId, version.version_id));
  const deleteVersion = (folderId: string, version: IconPreviewVersion) =>
    withBusy(
      "正在删除版本...",
      "删除失败",
      (id) => client.deleteIconVersion(id, folderId, version.version_id),
      () => showNotice("已删除该图标版本"),
    );

  // ---- generation ------------------------------------------------------------------

  const generateIcons = async (folderIds: string[]) => {
    const open = sessionRef.current;
    if (!open || folderIds.length === 0 || !selectedTemplateId) return;
    setError("");
    const toAnalyse = open.folders
      .filter((f) => folderIds.includes(f.folder_id) && f.analysis_status !== "ready")
      .map((f) => f.folder_id);
    const steps = runSteps(toAnalyse.length > 0);
    const at = (stage: ProgressRecord["stage"]) =>
      setProgress((p) => ({
        stage,
        totalFolders: folderIds.length,
        completedFolders: 0,
        currentFolderId: null,
        currentFolderName: null,
        steps: p?.steps ?? steps,
      }));
    runActive.current = true;
    setProgress({
      stage: steps[0],
      totalFolders: folderIds.length,
      completedFolders: 0,
      currentFolderId: null,
      currentFolderName: null,
      steps,
    });
    try {
      const api = client;
      if (toAnalyse.length > 0) takeSession(await api.analyzeIconFolders(open.session_id, toAnalyse));
      at("applying_template");
      takeSession(await api.applyIconTemplate(open.session_id, selectedTemplateId, folderIds));
      at("generating");
      const last = await api.generateIconPreviews(open.session_id, folderIds);
      takeSession(last);
      const outcome = generationOutcome(last, folderIds);
      if (outcome.error) setError(outcome.error);
      showNotice(outcome.notice);
    } catch (e) {
      setError(iconErrorText(e, "生成失败"));
    } finally {
      runActive.current = false;
      setProgress(null);
    }
  };

  // ---- history drawer ---------------------------------------------------------------

  const loadHistory = async () => {
    setHistory((h) => ({ ...h, loading: true, error: "" }));
    try {
      const items = await client.listIconSessions();
      setHistory((h) => ({ ...h, items, loading: false }));
    } catch (e) {
      setHistory((h) => ({ ...h, loading: false, error: iconErrorText(e, "读取历史工作区失败") }));
    }
  };

  const openDrawer = () => {
    setDrawerOpen(true);
    void loadHistory();
  };

  const openHistory = async (id: string) => {
    setHistory((h) => ({ ...h, openingId: id, error: "" }));
    try {
      takeSession(await client.getIconSession(id));
      setDrawerOpen(false);
      showNotice("已打开历史图标工作区。");
    } catch (e) {
      setHistory((h) => ({ ...h, error: iconErrorText(e, "打开历史工作区失败") }));
    } finally {
      setHistory((h) => ({ ...h, openingId: "" }));
    }
  };

  const deleteHistory = async (id: string) => {
    setHistory((h) => ({ ...h, deletingId: id, error: "" }));
    try {
      await client.deleteIconSession(id);
      setHistory((h) => ({ ...h, items: h.items.filter((i) => i.session_id !== id) }));
      if (sessionRef.current?.session_id === id) {
        clearWorkspace();
        showNotice("已删除当前历史工作区，图标工坊已清空。");
      } else {
        showNotice("已删除历史工作区。");
      }
      setHistoryDeleteId(null);
    } catch (e) {
      setHistory((h) => ({ ...h, error: iconErrorText(e, "删除历史工作区失败") }));
    } finally {
      setHistory((h) => ({ ...h, deletingId: "" }));
    }
  };

  // ---- applying and restoring ---------------------------------------------------------

  const reportClientAction = async (
    actionType: string,
    results: unknown[],
    skipped: unknown[] = [],
  ): Promise<IconSession | null> => {
    const open = sessionRef.current;
    if (!open) return null;
    try {
      return await client.reportIconClientAction(open.session_id, {
        action_type: actionType,
        results: results as never,
        skipped_items: skipped as never,
      });
    } catch {
      return null;
    }
  };

  const resyncAfterReport = async (message: string, failureText: string, actionPath?: string) => {
    const open = sessionRef.current;
    if (!open) {
      setError(failureText);
      return;
    }
    try {
      takeSession(await client.scanIconSession(open.session_id));
      showNotice(message, "服务端动作记录失败，已重新扫描当前工作区。", actionPath);
    } catch (e) {
      setError(`${failureText}：${iconErrorText(e, "重新同步失败")}`);
    }
  };

  const applyVersion = async (folderId: string, version: IconPreviewVersion) => {
    const open = sessionRef.current;
    if (!desktop || !open) return;
    setSingleApply({ folderId, versionId: version.version_id });
    try {
      const folder = open.folders.find((f) => f.folder_id === folderId);
      if (!folder) return;
      const applied = await invokeCommand("apply_folder_icon", {
        folderPath: folder.folder_path,
        imagePath: version.image_path,
      });
      if (applied === null) {
        setError("应用失败");
        return;
      }
      try {
        takeSession(await client.selectIconVersion(open.session_id, folderId, version.version_id));
        showNotice(singleApplyNotice(folder.folder_name, applied), undefined, folder.folder_path);
      } catch {
        takeSession(await client.scanIconSession(open.session_id));
        showNotice(`「${folder.folder_name}」图标已应用，工作区状态已重新同步。`, undefined, folder.folder_path);
      }
    } catch (e) {
      setError(iconErrorText(e, "应用失败"));
    } finally {
      setSingleApply(null);
    }
  };

  const applyAll = async () => {
    const open = sessionRef.current;
    if (!open) return;
    if (!desktop) {
      setError("批量应用图标需要在桌面版中使用。");
      return;
    }
    batchApplyStarted.current = true;
    setError("");
    setBatchApplying(true);
    try {
      const list = await client.prepareIconApply(
        open.session_id,
        open.folders.map((f) => f.folder_id),
      );
      const answer = await invokeCommand("apply_ready_icons", { tasks: list.tasks });
      const results = withVersionIds(Array.isArray(answer) ? answer : [], list.tasks);
      const reported = await reportClientAction("apply_icons", results, list.skipped_items);
      const actionPath = firstAppliedPath(results);
      if (reported) {
        takeSession(reported);
        showNotice(
          reported.last_client_action?.summary?.message || "批量应用已完成",
          batchApplyDetail(results),
          actionPath,
        );
      } else {
        await resyncAfterReport(
          "批量应用已执行，工作区状态已重新同步。",
          "图标已应用，但服务端记录动作失败且重新同步失败",
          actionPath,
        );
      }
    } catch (e) {
      setError(iconErrorText(e, "批量应用失败"));
    } finally {
      setBatchApplying(false);
    }
  };

  /** The host's failure (nothing here opens folders) carries the path, for the user to open it by hand. */
  const openFolder = async (path: string) => {
    const failure = await openDirectory(path);
    if (failure) setError(failure);
  };

  const restoreIcon = async (folder: FolderIconCandidate) => {
    if (!desktop) return;
    setBusy("正在恢复...");
    setError("");
    try {
      const restored = await invokeCommand("restore_last_folder_icon", { folderPath: folder.folder_path });
      if (restored === null) {
        setError("恢复失败");
        return;
      }
      const reported = await reportClientAction("restore_icons", [
        { folder_id: folder.folder_id, status: "restored", message: "已恢复上一次图标状态" },
      ]);
      if (reported) {
        takeSession(reported);
        showNotice(`「${folder.folder_name}」已恢复`);
      } else if (sessionRef.current) {
        await resyncAfterReport(
          `「${folder.folder_name}」已恢复上一次图标状态，工作区状态已重新同步。`,
          "图标已恢复，但工作区状态同步失败",
          folder.folder_path,
        );
      }
    } catch (e) {
      setError(iconErrorText(e, "恢复失败"));
    } finally {
      setBusy(null);
    }
  };

  // ---- background removal -------------------------------------------------------------

  const removeBackground = async (
    folderId: string,
    version: IconPreviewVersion,
    options: { folderName?: string; successNotice: boolean; errorNotice: boolean },
  ): Promise<RemovalResult> => {
    const open = sessionRef.current;
    if (!desktop || !open) {
      const text = "抠图功能目前仅支持桌面端。";
      if (options.errorNotice) setError(text);
      return { ok: false, text };
    }
    const key = `${folderId}-${version.version_id}`;
    setRemovalKeys((keys) => new Set(keys).add(key));
    try {
      await resolveRuntimeConfig();
      const api = client;
      const settings = await api.getSettingsRuntime("bg_removal");
      const answer = await invokeCommand("remove_background_for_image", {
        imagePath: version.image_path,
        config: {
          modelId: String(settings.model_id ?? ""),
          apiType: String(settings.api_type ?? ""),
          payloadTemplate: String(settings.payload_template ?? ""),
          apiToken: typeof settings.api_token === "string" ? settings.api_token : null,
        },
      });
      if (typeof answer !== "string" || !answer) throw new Error("移除背景返回的结果为空");
      const bytes = decodeDataUrl(answer);
      let next: IconSession;
      try {
        next = await api.addProcessedIconVersion(open.session_id, folderId, version.version_id, bytes, "nobg");
      } catch (e) {
        if (e instanceof UserFacingError && !isUnreachableError(e)) {
          const detail = (e.refusal as { detail?: unknown } | null)?.detail;
          throw new Error(typeof detail === "string" && detail ? detail : "注册新版本失败");
        }
        throw e;
      }
      if (next) takeSession(next);
      const text = options.folderName
        ? `已为「${options.folderName}」基于 v${version.version_number} 生成去背景版本。`
        : `已基于 v${version.version_number} 生成了移除背景的新版本。`;
      if (options.successNotice) showNotice(text);
      return { ok: true, text };
    } catch (e) {
      console.error("抠图异常详情 (Trace):", e);
      const text = removalFailureText(e);
      if (options.errorNotice) setError(text);
      return { ok: false, text };
    } finally {
      setRemovalKeys((keys) => {
        const rest = new Set(keys);
        rest.delete(key);
        return rest;
      });
    }
  };

  const removeBackgrounds = async () => {
    const open = sessionRef.current;
    if (!open || open.folders.length === 0 || !desktop) return;
    const candidates = removalCandidates(open);
    if (candidates.length === 0) {
      showNotice("没有可去除背景的就绪版本。");
      return;
    }
    let tally: BatchRemovalProgress = {
      total: candidates.length,
      completed: 0,
      success: 0,
      failed: 0,
      activeFolderNames: [],
    };
    const update = (change: (p: BatchRemovalProgress) => BatchRemovalProgress) => {
      tally = change(tally);
      setBatchRemoval(tally);
    };
    update((p) => p);
    try {
      await runWorkers(candidates, 2, async (c) => {
        update((p) => ({
          ...p,
          activeFolderNames: p.activeFolderNames.includes(c.folderName)
            ? p.activeFolderNames
            : [...p.activeFolderNames, c.folderName],
        }));
        const result = await removeBackground(c.folderId, c.version, {
          folderName: c.folderName,
          successNotice: false,
          errorNotice: false,
        });
        update((p) => ({
          ...p,
          completed: p.completed + 1,
          success: p.success + (result.ok ? 1 : 0),
          failed: p.failed + (result.ok ? 0 : 1),
          activeFolderNames: p.activeFolderNames.filter((n) => n !== c.folderName),
        }));
      });
      showNotice(batchRemovalNotice(tally.success, tally.failed));
    } finally {
      setBatchRemoval(null);
    }
  };

  // ---- templates: picker and manager ---------------------------------------------------

  const selectInManager = (id: string) => {
    setSelectedTemplateId(id);
    const t = templates.find((x) => x.template_id === id);
    setDrafts(t ? { name: t.name, description: t.description, prompt: t.prompt_template } : NO_DRAFTS);
  };

  const newTemplate = () => {
    setSelectedTemplateId("");
    setDrafts(NO_DRAFTS);
  };

  const createTemplate = async () => {
    const body = {
      name: drafts.name.trim(),
      description: drafts.description.trim(),
      prompt_template: drafts.prompt.trim(),
    };
    if (!body.name || !body.prompt_template) {
      setError("名称和提示词不能为空");
      return;
    }
    setTemplateActing(true);
    try {
      const created = await client.createIconTemplate(body);
      await reloadTemplates(created.template_id);
      setDrafts({ name: created.name, description: created.description, prompt: created.prompt_template });
      showNotice("模板创建成功");
    } catch {
      setError("创建模板失败");
    } finally {
      setTemplateActing(false);
    }
  };

  const updateTemplate = async () => {
    if (!selectedTemplate) return;
    setTemplateActing(true);
    try {
      await client.updateIconTemplate(selectedTemplate.template_id, {
        name: drafts.name.trim(),
        description: drafts.description.trim(),
        prompt_template: drafts.prompt.trim(),
      });
      await reloadTemplates(selectedTemplate.template_id);
      showNotice("模板更新成功");
    } catch {
      setError("更新模板失败");
    } finally {
      setTemplateActing(false);
    }
  };

  const deleteTemplate = async () => {
    if (!selectedTemplate) return;
    setTemplateActing(true);
    try {
      await client.deleteIconTemplate(selectedTemplate.template_id);
      await reloadTemplates("");
      setDrafts(NO_DRAFTS);
      showNotice("模板已删除");
    } catch {
      setError("删除模板失败");
    } finally {
      setTemplateActing(false);
    }
  };

  // ---- derived pieces for rendering -----------------------------------------------------

  const imageUrl = useCallback((v: IconPreviewVersion) => versionImageUrl(v, baseUrl, token), [baseUrl, token]);
  const view = progress ? progressView(progress) : null;
  const zoomOwner = zoomed ? owningFolder(session, zoomed.version_id) : null;
  const configNotice = reason && !error ? CONFIG_NOTICES[reason] : null;

  const hint = useMemo(() => {
    if (progress) return view?.detail || "正在分析语义并生成图标方案...";
    if (batchRemoval) return batchRemovalHint(batchRemoval);
    if (batchApplying) return "正在将图标应用至本地文件夹...";
    if (blockReason === "先选择风格模板") return "请先在右上角选择风格模板，再开始生成。";
    return blockReason ?? "生成预览满意后点击应用，将自动替换为您电脑上的文件夹图标。";
  }, [progress, view, batchRemoval, batchApplying, blockReason]);

  if (restoring || !templatesReady) {
    return (
      <div className="icons-page">
        <div className="icons-loading">
          <Loader2 size={18} className="spin" aria-hidden /> 正在恢复图标工坊...
        </div>
      </div>
    );
  }

  const folders = session?.folders ?? [];

  return (
    <div className="icons-page" data-testid="icons-page">
      <div className="icons-topbar">
        <div className="icons-topbar-left">
          <button type="button" className="icons-button is-primary" onClick={chooseFolders}>
            <FolderPlus size={14} aria-hidden /> 载入文件夹
          </button>
          <button
            type="button"
            className="icons-icon-button"
            title="历史工作区"
            aria-label="历史工作区"
            onClick={openDrawer}
          >
            <History size={16} aria-hidden />
          </button>
          {folders.length > 0 && (
            <button
              type="button"
              className="icons-icon-button"
              title="清空文件夹列表"
              aria-label="清空文件夹列表"
              onClick={() => setResetOpen(true)}
            >
              <Trash2 size={16} aria-hidden />
            </button>
          )}
          <span className="icons-muted" data-testid="folder-count">
            {folders.length > 0 ? `${folders.length} 个文件夹` : "未选择文件夹"}
          </span>
        </div>
        <div className="icons-topbar-right">
          <button
            type="button"
            className={selectedTemplate ? "icons-style-button" : "icons-style-button is-pulsing"}
            onClick={() => setPickerOpen(true)}
          >
            <Palette size={16} aria-hidden />
            {selectedTemplate ? (
              <span>
                <small>风格模板</small>
                <strong>{selectedTemplate.name}</strong>
              </span>
            ) : (
              <span>
                <strong>请选择风格</strong>
              </span>
            )}
          </button>
          <button
            type="button"
            className="icons-icon-button"
            title="管理风格模板"
            aria-label="管理风格模板"
            onClick={() => {
              selectInManager(selectedTemplateId);
              setManagerOpen(true);
            }}
          >
            <Settings2 size={16} aria-hidden />
          </button>
        </div>
      </div>

      {session && connection !== "connected" && (
        <div className="icons-connection" data-testid="connection-bar">
          <span>{CONNECTION_TEXT[connection]}</span>
          <button type="button" className="icons-button is-small" onClick={reconnect}>
            <RefreshCw size={12} aria-hidden /> 重新连接
          </button>
        </div>
      )}

      {notice && (
        <div className={notice.fading ? "icons-notice is-fading" : "icons-notice"} role="status" data-testid="notice">
          <span>{notice.message}</span>
          {notice.detail && <span className="icons-muted">{notice.detail}</span>}
          {desktop && notice.actionPath && (
            <button type="button" className="icons-link-button" onClick={() => void openFolder(notice.actionPath!)}>
              打开查看
            </button>
          )}
          <button
            type="button"
            className="icons-icon-button"
            title="忽略通知"
            aria-label="忽略通知"
            onClick={() => showNotice("")}
          >
            <X size={14} aria-hidden />
          </button>
        </div>
      )}

      {error && (
        <div className="icons-error" role="alert" data-testid="error-bar">
          <AlertCircle size={16} aria-hidden />
          <span>{error}</span>
          <button
            type="button"
            className="icons-icon-button"
            title="关闭错误提示"
            aria-label="关闭错误提示"
            onClick={() => setError("")}
          >
            <X size={14} aria-hidden />
          </button>
        </div>
      )}

      {configNotice && (
        <div className="icons-config-notice" data-testid="config-notice">
          <strong>{configNotice.title}</strong>
          <p>{configNotice.text}</p>
          <Link href={configNotice.href} className="icons-link-button">
            {configNotice.link}
          </Link>
        </div>
      )}

      {view && progress ? (
        <div className="icons-progress" data-testid="progress">
          <div className="icons-progress-head">
            <span className="icons-eyebrow">正在生成</span>
            <strong>{view.title}</strong>
            <span className="icons-progress-counter">{view.counter}</span>
          </div>
          <p className="icons-muted">{view.detail}</p>
          <div className="icons-progress-steps">
            {progress.steps.map((s) => (
              <span key={s} className={s === progress.stage ? "is-active" : ""}>
                {STAGE_NAMES[s]}
              </span>
            ))}
          </div>
          <div className="icons-progress-line">
            <span style={{ width: `${view.percent}%` }} />
          </div>
        </div>
      ) : (
        busy && (
          <div className="icons-busy" data-testid="busy">
            <Loader2 size={14} className="spin" aria-hidden /> {busy}
          </div>
        )
      )}

      <div
        ref={listRef}
        className={highlight ? "icons-list is-highlighted" : "icons-list"}
        onDragOver={(e) => {
          e.preventDefault();
          setHighlight(true);
        }}
        onDragLeave={() => setHighlight(false)}
        onDrop={onListDrop}
      >
        {folders.length === 0 ? (
          <div className="icons-empty">
            <Layers size={34} aria-hidden />
            <h1>图标工坊</h1>
            <p>添加需要美化的文件夹，AI 将自动提炼内容主题并生成专属图标。</p>
            <button type="button" className="icons-drop-area" onClick={chooseFolders}>
              <Plus size={18} aria-hidden /> 拖入文件夹至此处，或点击添加
            </button>
          </div>
        ) : (
          <>
            <button type="button" className="icons-add-row" onClick={chooseFolders}>
              <Plus size={14} aria-hidden /> 添加更多文件夹
            </button>
            {folders.map((folder) => (
              <FolderCard
                key={folder.folder_id}
                folder={folder}
                expanded={expandedId === folder.folder_id}
                progress={progress}
                processing={processing}
                desktop={desktop}
                generateDisabled={processing || !selectedTemplateId || reason !== null}
                imageUrl={imageUrl}
                versionBusy={(v) =>
                  (singleApply?.versionId === v.version_id && singleApply.folderId === folder.folder_id) ||
                  removalKeys.has(`${folder.folder_id}-${v.version_id}`)
                }
                onToggle={() => setExpandedId((id) => (id === folder.folder_id ? null : folder.folder_id))}
                onRemove={() => void removeFolder(folder.folder_id)}
                onGenerate={() => void generateIcons([folder.folder_id])}
                onRestore={() => setRestoreFolder(folder)}
                onApply={(v) => void applyVersion(folder.folder_id, v)}
                onSelect={(v) => void selectVersion(folder.folder_id, v)}
                onZoom={(v) => setZoomed(v)}
                onRemoveBackground={(v) =>
                  void removeBackground(folder.folder_id, v, {
                    folderName: folder.folder_name,
                    successNotice: true,
                    errorNotice: true,
                  })
                }
                onDeleteVersion={(v) => void deleteVersion(folder.folder_id, v)}
              />
            ))}
          </>
        )}
        {highlight && (
          <div className="icons-drop-overlay">
            <strong>松手即可追加目标文件夹</strong>
            <span>支持一次拖入多个文件夹</span>
          </div>
        )}
      </div>

      {folders.length > 0 && (
        <div className="icons-bottombar" data-testid="bottom-bar">
          <div className="icons-bottombar-info">
            <strong>
              {folders.length} 个文件夹 · {selectedTemplate?.name ?? "等待风格配置"}
            </strong>
            <span className="icons-muted" data-testid="bottom-hint">
              {hint}
            </span>
          </div>
          <div className="icons-bottombar-actions">
            <button
              type="button"
              className="icons-button"
              disabled={batchRunning || readyCount === 0 || !desktop}
              onClick={() => void removeBackgrounds()}
            >
              批量去背景
            </button>
            <button
              type="button"
              className="icons-button"
              disabled={batchRunning || readyCount === 0 || !desktop}
              onClick={() => void applyAll()}
            >
              <Wand2 size={14} aria-hidden /> 全部应用
            </button>
            <button
              type="button"
              className="icons-button is-primary"
              disabled={blockReason !== null || batchRunning}
              onClick={() => void generateIcons(folders.map((f) => f.folder_id))}
            >
              <Sparkles size={14} aria-hidden /> {progress ? "正在生成" : "生成预览"}
            </button>
          </div>
        </div>
      )}

      {resetOpen && (
        <ConfirmDialog
          title="重置工作台？"
          description="确定要清空当前所有目标文件夹吗？此操作不会删除文件。"
          busy={busy === "正在重置..."}
          onConfirm={() => void resetFolders()}
          onCancel={() => setResetOpen(false)}
        />
      )}

      {restoreFolder && (
        <ConfirmDialog
          title="恢复上一次图标状态？"
          description={`确定要将「${restoreFolder.folder_name}」恢复到进入前状态吗？`}
          busy={busy === "正在恢复..."}
          onConfirm={() => {
            const folder = restoreFolder;
            void restoreIcon(folder).finally(() => setRestoreFolder(null));
          }}
          onCancel={() => setRestoreFolder(null)}
        />
      )}

      {drawerOpen && (
        <HistoryDrawer
          state={history}
          currentId={session?.session_id ?? null}
          onRefresh={() => void loadHistory()}
          onOpen={(id) => void openHistory(id)}
          onDelete={(id) => setHistoryDeleteId(id)}
          onClose={() => setDrawerOpen(false)}
        />
      )}

      {historyDeleteId && (
        <ConfirmDialog
          title="删除历史工作区？"
          confirmLabel="确认删除"
          tone="danger"
          busy={history.deletingId === historyDeleteId}
          description={
            historyDeleteId === session?.session_id
              ? "删除的是当前打开的图标工作区。确认后会清空当前界面，并移除本地恢复记录，操作无法撤销。"
              : `确定要删除「${history.items.find((i) => i.session_id === historyDeleteId)?.target_paths[0] || "这个历史工作区"}」吗？删除后将无法从历史列表继续打开。`
          }
          onConfirm={() => void deleteHistory(historyDeleteId)}
          onCancel={() => setHistoryDeleteId(null)}
        />
      )}

      {pickerOpen && (
        <TemplatePicker
          templates={templates}
          selectedId={selectedTemplateId}
          onSelect={(id) => {
            setSelectedTemplateId(id);
            setPickerOpen(false);
          }}
          onEdit={(id) => {
            selectInManager(id);
            setPickerOpen(false);
            setManagerOpen(true);
          }}
          onCreate={() => {
            newTemplate();
            setPickerOpen(false);
            setManagerOpen(true);
          }}
          onClose={() => setPickerOpen(false)}
        />
      )}

      {managerOpen && (
        <TemplateManager
          templates={templates}
          selected={selectedTemplate}
          drafts={drafts}
          acting={templateActing}
          loading={templatesLoading}
          onDrafts={setDrafts}
          onInsert={(p) => setDrafts((d) => ({ ...d, prompt: appendPlaceholder(d.prompt, p) }))}
          onSelect={selectInManager}
          onNew={newTemplate}
          onRefresh={() => void reloadTemplates(selectedTemplateId || undefined)}
          onCreate={() => void createTemplate()}
          onUpdate={() => void updateTemplate()}
          onDelete={() => void deleteTemplate()}
          onClose={() => setManagerOpen(false)}
        />
      )}

      {zoomed && (
        <VersionPreview
          key={zoomed.version_id}
          version={zoomed}
          imageUrl={imageUrl(zoomed)}
          subtitle={selectedTemplate?.name ?? "预览"}
          folderName={zoomOwner?.folder_name ?? "预览"}
          folderPath={zoomOwner?.folder_path ?? ""}
          applied={zoomOwner?.applied_version_id === zoomed.version_id}
          current={zoomOwner?.current_version_id === zoomed.version_id}
          modelName={config?.image_model?.model || "默认模型"}
          applying={singleApply?.versionId === zoomed.version_id}
          canApply={desktop}
          regenerateDisabled={reason !== null || processing || !zoomOwner}
          onApply={() => zoomOwner && void applyVersion(zoomOwner.folder_id, zoomed)}
          onOpenFolder={() => zoomOwner && void openFolder(zoomOwner.folder_path)}
          onRegenerate={() => zoomOwner && void generateIcons([zoomOwner.folder_id])}
          onClose={() => setZoomed(null)}
        />
      )}
    </div>
  );
}
