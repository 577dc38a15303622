// IconHostActions: what the icon workbench asks of the desktop host, a
// helper the page's IconsController owns. It applies icons (one version, or
// every ready folder at once), restores a folder's last icon and removes
// backgrounds (one version, or a batch two at a time), carrying the tasks,
// results and images between the service and the host and reporting each
// host action to the service.
//
// Its fields are published with the controller's state (`state`); every
// change goes through the controller's `update`. Single-threaded (the
// page's UI thread).

import type { FolderIconCandidate, IconPreviewVersion, IconSession } from "../../lib/api-types";
import { isUnreachableError, UserFacingError } from "../../lib/errors";
import {
  batchApplyDetail,
  batchRemovalNotice,
  decodeDataUrl,
  firstAppliedPath,
  iconErrorText,
  removalCandidates,
  removalFailureText,
  restoreSkipNote,
  runWorkers,
  singleApplyNotice,
  withVersionIds,
  type BatchRemovalProgress,
} from "./icon-model";
import type { WorkbenchAccess } from "./icons-controller";

export interface HostActionState {
  singleApply: { folderId: string; versionId: string } | null;
  batchApplying: boolean;
  restoreFolder: FolderIconCandidate | null;
  removalKeys: ReadonlySet<string>;
  batchRemoval: BatchRemovalProgress | null;
}

interface RemovalResult {
  ok: boolean;
  text: string;
}

interface RemovalOptions {
  folderName?: string;
  successNotice: boolean;
  errorNotice: boolean;
}

export class IconHostActions {
  private readonly page: WorkbenchAccess;
  private singleApply: { folderId: string; versionId: string } | null = null;
  private batchApplying = false;
  private batchApplyStarted = false;
  private restoreFolder: FolderIconCandidate | null = null;
  private removalKeys: ReadonlySet<string> = new Set();
  private batchRemoval: BatchRemovalProgress | null = null;

  constructor(page: WorkbenchAccess) {
    this.page = page;
  }

  state(): HostActionState {
    return {
      singleApply: this.singleApply,
      batchApplying: this.batchApplying,
      restoreFolder: this.restoreFolder,
      removalKeys: this.removalKeys,
      batchRemoval: this.batchRemoval,
    };
  }

  /** A batch apply has been started on this page (the restored workspace's notice then stays away). */
  get applyStarted(): boolean {
    return this.batchApplyStarted;
  }

  // ---- applying and restoring -------------------------------------------------------

  private async reportClientAction(
    actionType: string,
    results: unknown[],
    skipped: unknown[] = [],
  ): Promise<IconSession | null> {
    const open = this.page.session();
    if (!open) return null;
    try {
      return await this.page.deps.api.reportIconClientAction(open.session_id, {
        action_type: actionType,
        results: results as never,
        skipped_items: skipped as never,
      });
    } catch {
      return null;
    }
  }

  /** A failed report never shows an error by itself: the session is read again instead. */
  private async resyncAfterReport(message: string, failureText: string, actionPath?: string): Promise<void> {
    const open = this.page.session();
    if (!open) {
      this.page.setError(failureText);
      return;
    }
    try {
      this.page.takeSession(await this.page.deps.api.scanIconSession(open.session_id));
      this.page.showNotice(message, "服务端动作记录失败，已重新扫描当前工作区。", actionPath);
    } catch (e) {
      this.page.setError(`${failureText}：${iconErrorText(e, "重新同步失败")}`);
    }
  }

  async applyVersion(folderId: string, version: IconPreviewVersion): Promise<void> {
    const open = this.page.session();
    if (!this.page.deps.isDesktop() || !open) return;
    this.page.update(() => (this.singleApply = { folderId, versionId: version.version_id }));
    try {
      const folder = open.folders.find((f) => f.folder_id === folderId);
      if (!folder) return;
      const applied = await this.page.deps.invoke("apply_folder_icon", {
        folderPath: folder.folder_path,
        imagePath: version.image_path,
      });
      if (applied === null) {
        this.page.error = "应用失败";
        return;
      }
      try {
        this.page.takeSession(
          await this.page.deps.api.selectIconVersion(open.session_id, folderId, version.version_id),
        );
        this.page.showNotice(singleApplyNotice(folder.folder_name, applied), undefined, folder.folder_path);
      } catch {
        this.page.takeSession(await this.page.deps.api.scanIconSession(open.session_id));
        this.page.showNotice(
          `「${folder.folder_name}」图标已应用，工作区状态已重新同步。`,
          undefined,
          folder.folder_path,
        );
      }
    } catch (e) {
      this.page.error = iconErrorText(e, "应用失败");
    } finally {
      this.page.update(() => (this.singleApply = null));
    }
  }

  async applyAll(): Promise<void> {
    const open = this.page.session();
    if (!open) return;
    if (!this.page.deps.isDesktop()) {
      this.page.setError("批量应用图标需要在桌面版中使用。");
      return;
    }
    this.batchApplyStarted = true;
    this.page.update(() => {
      this.page.error = "";
      this.batchApplying = true;
    });
    try {
      const list = await this.page.deps.api.prepareIconApply(
        open.session_id,
        open.folders.map((f) => f.folder_id),
      );
      const answer = await this.page.deps.invoke("apply_ready_icons", { tasks: list.tasks });
      const results = withVersionIds(Array.isArray(answer) ? answer : [], list.tasks);
      const reported = await this.reportClientAction("apply_icons", results, list.skipped_items);
      const actionPath = firstAppliedPath(results);
      if (reported) {
        this.page.takeSession(reported);
        this.page.showNotice(
          reported.last_client_action?.summary?.message || "批量应用已完成",
          batchApplyDetail(results),
          actionPath,
        );
      } else {
        await this.resyncAfterReport(
          "批量应用已执行，工作区状态已重新同步。",
          "图标已应用，但服务端记录动作失败且重新同步失败",
          actionPath,
        );
      }
    } catch (e) {
      this.page.error = iconErrorText(e, "批量应用失败");
    } finally {
      this.page.update(() => (this.batchApplying = false));
    }
  }

  /** The host's failure (nothing here opens folders) carries the path, for the user to open it by hand. */
  async openFolder(path: string): Promise<void> {
    const failure = await this.page.deps.openDirectory(path);
    if (failure) this.page.setError(failure);
  }

  askRestore(folder: FolderIconCandidate | null): void {
    this.page.update(() => (this.restoreFolder = folder));
  }

  /** The confirmed restore of the folder the dialog asked about; the dialog closes at the end. */
  async confirmRestore(): Promise<void> {
    const folder = this.restoreFolder;
    if (!folder) return;
    try {
      await this.restoreIcon(folder);
    } finally {
      this.askRestore(null);
    }
  }

  private async restoreIcon(folder: FolderIconCandidate): Promise<void> {
    if (!this.page.deps.isDesktop()) return;
    this.page.update(() => {
      this.page.busy = "正在恢复...";
      this.page.error = "";
    });
    try {
      const restored = await this.page.deps.invoke("restore_last_folder_icon", { folderPath: folder.folder_path });
      if (restored === null) {
        this.page.error = "恢复失败";
        return;
      }
      // a backup that lost a copy: the rest is restored, and the host names what was skipped
      const note = restoreSkipNote(restored);
      const reported = await this.reportClientAction("restore_icons", [
        {
          folder_id: folder.folder_id,
          status: "restored",
          message: note ? `已恢复上一次图标状态；${note}` : "已恢复上一次图标状态",
        },
      ]);
      if (reported) {
        this.page.takeSession(reported);
        this.page.showNotice(`「${folder.folder_name}」已恢复`, note ? `${note}。` : undefined);
      } else if (this.page.session()) {
        await this.resyncAfterReport(
          `「${folder.folder_name}」已恢复上一次图标状态${note ? `；${note}` : ""}，工作区状态已重新同步。`,
          "图标已恢复，但工作区状态同步失败",
          folder.folder_path,
        );
      }
    } catch (e) {
      this.page.error = iconErrorText(e, "恢复失败");
    } finally {
      this.page.update(() => (this.page.busy = null));
    }
  }

  // ---- background removal ----------------------------------------------------------

  private setRemoving(key: string, on: boolean): void {
    const keys = new Set(this.removalKeys);
    if (on) keys.add(key);
    else keys.delete(key);
    this.page.update(() => (this.removalKeys = keys));
  }

  async removeBackground(
    folderId: string,
    version: IconPreviewVersion,
    options: RemovalOptions,
  ): Promise<RemovalResult> {
    const open = this.page.session();
    if (!this.page.deps.isDesktop() || !open) {
      const text = "抠图功能目前仅支持桌面端。";
      if (options.errorNotice) this.page.setError(text);
      return { ok: false, text };
    }
    const key = `${folderId}-${version.version_id}`;
    this.setRemoving(key, true);
    try {
      await this.page.deps.waitForRuntime();
      const api = this.page.deps.api;
      const settings = await api.getSettingsRuntime("bg_removal");
      const answer = await this.page.deps.invoke("remove_background_for_image", {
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
      if (next) this.page.takeSession(next);
      const text = options.folderName
        ? `已为「${options.folderName}」基于 v${version.version_number} 生成去背景版本。`
        : `已基于 v${version.version_number} 生成了移除背景的新版本。`;
      if (options.successNotice) this.page.showNotice(text);
      return { ok: true, text };
    } catch (e) {
      console.error("抠图异常详情 (Trace):", e);
      const text = removalFailureText(e);
      if (options.errorNotice) this.page.setError(text);
      return { ok: false, text };
    } finally {
      this.setRemoving(key, false);
    }
  }

  async removeBackgrounds(): Promise<void> {
    const open = this.page.session();
    if (!open || open.folders.length === 0 || !this.page.deps.isDesktop()) return;
    const candidates = removalCandidates(open);
    if (candidates.length === 0) {
      this.page.showNotice("没有可去除背景的就绪版本。");
      return;
    }
    let tally: BatchRemovalProgress = {
      total: candidates.length,
      completed: 0,
      success: 0,
      failed: 0,
      activeFolderNames: [],
    };
    const track = (change: (p: BatchRemovalProgress) => BatchRemovalProgress) => {
      tally = change(tally);
      this.page.update(() => (this.batchRemoval = tally));
    };
    track((p) => p);
    try {
      await runWorkers(candidates, 2, async (c) => {
        track((p) => ({
          ...p,
          activeFolderNames: p.activeFolderNames.includes(c.folderName)
            ? p.activeFolderNames
            : [...p.activeFolderNames, c.folderName],
        }));
        const result = await this.removeBackground(c.folderId, c.version, {
          folderName: c.folderName,
          successNotice: false,
          errorNotice: false,
        });
        track((p) => ({
          ...p,
          completed: p.completed + 1,
          success: p.success + (result.ok ? 1 : 0),
          failed: p.failed + (result.ok ? 0 : 1),
          activeFolderNames: p.activeFolderNames.filter((n) => n !== c.folderName),
        }));
      });
      this.page.showNotice(batchRemovalNotice(tally.success, tally.failed));
    } finally {
      this.page.update(() => (this.batchRemoval = null));
    }
  }
}
