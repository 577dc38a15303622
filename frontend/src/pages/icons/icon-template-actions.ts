// IconTemplateActions: the style templates of the icon workbench, a helper
// the page's IconsController owns. It keeps the template list, the one
// chosen for the next generation, the picker and manager dialogs and the
// manager's drafts, and creates, updates and deletes templates.
//
// Its fields are published with the controller's state (`state`); every
// change goes through the controller's `update`. Single-threaded (the
// page's UI thread).

import type { IconTemplate } from "../../lib/api-types";
import { appendPlaceholder, selectionAfterReload, type TemplateDrafts } from "./icon-model";
import type { WorkbenchAccess } from "./icons-controller";

export interface TemplateState {
  templates: IconTemplate[];
  templatesLoading: boolean;
  selectedTemplateId: string;
  drafts: TemplateDrafts;
  templateActing: boolean;
  pickerOpen: boolean;
  managerOpen: boolean;
}

const NO_DRAFTS: TemplateDrafts = { name: "", description: "", prompt: "" };

export class IconTemplateActions {
  private readonly page: WorkbenchAccess;
  private templates: IconTemplate[] = [];
  private templatesLoading = true;
  private loaded = false;
  private selectedTemplateId = "";
  private drafts: TemplateDrafts = NO_DRAFTS;
  private templateActing = false;
  private pickerOpen = false;
  private managerOpen = false;

  constructor(page: WorkbenchAccess) {
    this.page = page;
  }

  /** The first load has ended (with the list or an error). */
  get ready(): boolean {
    return this.loaded;
  }

  get selectedId(): string {
    return this.selectedTemplateId;
  }

  selected(): IconTemplate | null {
    return this.templates.find((t) => t.template_id === this.selectedTemplateId) ?? null;
  }

  state(): TemplateState {
    return {
      templates: this.templates,
      templatesLoading: this.templatesLoading,
      selectedTemplateId: this.selectedTemplateId,
      drafts: this.drafts,
      templateActing: this.templateActing,
      pickerOpen: this.pickerOpen,
      managerOpen: this.managerOpen,
    };
  }

  /** The first load of the list, as the page starts. */
  load(): void {
    this.page.deps.api
      .listIconTemplates()
      .then(
        (list) => (this.templates = list),
        (e) => (this.page.error = e instanceof Error && e.message ? e.message : "加载模板失败"),
      )
      .finally(() =>
        this.page.update(() => {
          this.templatesLoading = false;
          this.loaded = true;
        }),
      );
  }

  /** The stored workspace's choice; it shows with the next change. */
  restoreSelection(id: string): void {
    this.selectedTemplateId = id;
  }

  private async reloadTemplates(preferred?: string): Promise<void> {
    this.page.update(() => (this.templatesLoading = true));
    try {
      const list = await this.page.deps.api.listIconTemplates();
      this.templates = list;
      this.selectedTemplateId = selectionAfterReload(list, this.selectedTemplateId, preferred);
    } catch {
      this.page.error = "刷新模板失败";
    } finally {
      this.page.update(() => (this.templatesLoading = false));
    }
  }

  refreshTemplates(): Promise<void> {
    return this.reloadTemplates(this.selectedTemplateId || undefined);
  }

  openPicker(open: boolean): void {
    this.page.update(() => (this.pickerOpen = open));
  }

  /** The picker's card: the template for the next generation. */
  pickTemplate(id: string): void {
    this.page.update(() => {
      this.selectedTemplateId = id;
      this.pickerOpen = false;
    });
  }

  /** "编辑" on a picker card, or "创建新模板" there (`id` null): the manager takes over. */
  editFromPicker(id: string | null): void {
    if (id === null) this.newTemplate();
    else this.selectInManager(id);
    this.page.update(() => {
      this.pickerOpen = false;
      this.managerOpen = true;
    });
  }

  openManager(open: boolean): void {
    if (open) this.selectInManager(this.selectedTemplateId);
    this.page.update(() => (this.managerOpen = open));
  }

  selectInManager(id: string): void {
    const t = this.templates.find((x) => x.template_id === id);
    this.page.update(() => {
      this.selectedTemplateId = id;
      this.drafts = t ? { name: t.name, description: t.description, prompt: t.prompt_template } : NO_DRAFTS;
    });
  }

  /** "创建新模板": no style is selected while a new one is drafted. */
  newTemplate(): void {
    this.page.update(() => {
      this.selectedTemplateId = "";
      this.drafts = NO_DRAFTS;
    });
  }

  setDrafts(drafts: TemplateDrafts): void {
    this.page.update(() => (this.drafts = drafts));
  }

  insertPlaceholder(placeholder: string): void {
    this.setDrafts({ ...this.drafts, prompt: appendPlaceholder(this.drafts.prompt, placeholder) });
  }

  private trimmedDrafts() {
    return {
      name: this.drafts.name.trim(),
      description: this.drafts.description.trim(),
      prompt_template: this.drafts.prompt.trim(),
    };
  }

  private async templateAction(failure: string, run: () => Promise<void>): Promise<void> {
    this.page.update(() => (this.templateActing = true));
    try {
      await run();
    } catch {
      this.page.error = failure;
    } finally {
      this.page.update(() => (this.templateActing = false));
    }
  }

  async createTemplate(): Promise<void> {
    const body = this.trimmedDrafts();
    if (!body.name || !body.prompt_template) {
      this.page.setError("名称和提示词不能为空");
      return;
    }
    await this.templateAction("创建模板失败", async () => {
      const created = await this.page.deps.api.createIconTemplate(body);
      await this.reloadTemplates(created.template_id);
      this.drafts = { name: created.name, description: created.description, prompt: created.prompt_template };
      this.page.showNotice("模板创建成功");
    });
  }

  async updateTemplate(): Promise<void> {
    const selected = this.selected();
    if (!selected) return;
    await this.templateAction("更新模板失败", async () => {
      await this.page.deps.api.updateIconTemplate(selected.template_id, this.trimmedDrafts());
      await this.reloadTemplates(selected.template_id);
      this.page.showNotice("模板更新成功");
    });
  }

  async deleteTemplate(): Promise<void> {
    const selected = this.selected();
    if (!selected) return;
    await this.templateAction("删除模板失败", async () => {
      await this.page.deps.api.deleteIconTemplate(selected.template_id);
      await this.reloadTemplates("");
      this.drafts = NO_DRAFTS;
      this.page.showNotice("模板已删除");
    });
  }
}
