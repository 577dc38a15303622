// What opens over the icon page: the reset, restore and history-delete
// confirmations, the history drawer, the style picker, the template manager
// and the version preview.

import { ConfirmDialog } from "../../components/Dialog";
import { HistoryDrawer } from "./HistoryDrawer";
import { versionImageUrl } from "./icon-model";
import type { PanelProps } from "./icons-controller";
import { TemplateManager, TemplatePicker } from "./TemplatePanels";
import { VersionPreview } from "./VersionPreview";

function Confirmations({ state, controller }: PanelProps) {
  const { restoreFolder, historyDeleteId, history } = state;
  const deletingOpen = historyDeleteId !== null && historyDeleteId === state.session?.session_id;
  const deletedPath = history.items.find((i) => i.session_id === historyDeleteId)?.target_paths[0];
  return (
    <>
      {state.resetOpen && (
        <ConfirmDialog
          title="重置工作台？"
          description="确定要清空当前所有目标文件夹吗？此操作不会删除文件。"
          busy={state.busy === "正在重置..."}
          onConfirm={() => void controller.resetFolders()}
          onCancel={() => controller.askReset(false)}
        />
      )}
      {restoreFolder && (
        <ConfirmDialog
          title="恢复上一次图标状态？"
          description={`确定要将「${restoreFolder.folder_name}」恢复到进入前状态吗？`}
          busy={state.busy === "正在恢复..."}
          onConfirm={() => void controller.hostActions.confirmRestore()}
          onCancel={() => controller.hostActions.askRestore(null)}
        />
      )}
      {historyDeleteId && (
        <ConfirmDialog
          title="删除历史工作区？"
          confirmLabel="确认删除"
          tone="danger"
          busy={history.deletingId === historyDeleteId}
          description={
            deletingOpen
              ? "删除的是当前打开的图标工作区。确认后会清空当前界面，并移除本地恢复记录，操作无法撤销。"
              : `确定要删除「${deletedPath || "这个历史工作区"}」吗？删除后将无法从历史列表继续打开。`
          }
          onConfirm={() => void controller.deleteHistory(historyDeleteId)}
          onCancel={() => controller.askDeleteHistory(null)}
        />
      )}
    </>
  );
}

function Preview({ state, controller }: PanelProps) {
  const { zoomed, zoomOwner: owner } = state;
  if (!zoomed) return null;
  return (
    <VersionPreview
      key={zoomed.version_id}
      version={zoomed}
      imageUrl={versionImageUrl(zoomed, state.baseUrl, state.token)}
      subtitle={state.selectedTemplate?.name ?? "预览"}
      folderName={owner?.folder_name ?? "预览"}
      folderPath={owner?.folder_path ?? ""}
      applied={owner?.applied_version_id === zoomed.version_id}
      current={owner?.current_version_id === zoomed.version_id}
      modelName={state.config?.image_model?.model || "默认模型"}
      applying={state.singleApply?.versionId === zoomed.version_id}
      canApply={state.desktop}
      regenerateDisabled={state.configReason !== null || state.processing || !owner}
      onApply={() => owner && void controller.hostActions.applyVersion(owner.folder_id, zoomed)}
      onOpenFolder={() => owner && void controller.hostActions.openFolder(owner.folder_path)}
      onRegenerate={() => owner && void controller.generateIcons([owner.folder_id])}
      onClose={() => controller.zoom(null)}
    />
  );
}

export function PageDialogs({ state, controller }: PanelProps) {
  return (
    <>
      <Confirmations state={state} controller={controller} />
      {state.drawerOpen && (
        <HistoryDrawer
          state={state.history}
          currentId={state.session?.session_id ?? null}
          onRefresh={() => void controller.loadHistory()}
          onOpen={(id) => void controller.openHistory(id)}
          onDelete={(id) => controller.askDeleteHistory(id)}
          onClose={() => controller.closeDrawer()}
        />
      )}
      {state.pickerOpen && (
        <TemplatePicker
          templates={state.templates}
          selectedId={state.selectedTemplateId}
          onSelect={(id) => controller.templateActions.pickTemplate(id)}
          onEdit={(id) => controller.templateActions.editFromPicker(id)}
          onCreate={() => controller.templateActions.editFromPicker(null)}
          onClose={() => controller.templateActions.openPicker(false)}
        />
      )}
      {state.managerOpen && (
        <TemplateManager
          templates={state.templates}
          selected={state.selectedTemplate}
          drafts={state.drafts}
          acting={state.templateActing}
          loading={state.templatesLoading}
          onDrafts={(d) => controller.templateActions.setDrafts(d)}
          onInsert={(p) => controller.templateActions.insertPlaceholder(p)}
          onSelect={(id) => controller.templateActions.selectInManager(id)}
          onNew={() => controller.templateActions.newTemplate()}
          onRefresh={() => void controller.templateActions.refreshTemplates()}
          onCreate={() => void controller.templateActions.createTemplate()}
          onUpdate={() => void controller.templateActions.updateTemplate()}
          onDelete={() => void controller.templateActions.deleteTemplate()}
          onClose={() => controller.templateActions.openManager(false)}
        />
      )}
      <Preview state={state} controller={controller} />
    </>
  );
}
