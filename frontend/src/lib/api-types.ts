// The shapes of the local service's replies and request bodies, as the pages
// read and send them. Optional keys may be absent from a stored or older
// record; an index signature marks a record whose other keys the pages pass
// along without reading.

/** GET /api/health. */
export interface HealthReply {
  status: string;
  instance_id: string;
}

// ---- sessions ----------------------------------------------------------------

export type SessionStage =
  | "draft"
  | "scanning"
  | "selecting_incremental_scope"
  | "planning"
  | "ready_for_precheck"
  | "ready_to_execute"
  | "executing"
  | "rolling_back"
  | "completed"
  | "abandoned"
  | "stale"
  | "interrupted";

export type OrganizeMethod = "categorize_into_new_structure" | "assign_into_existing_categories";
export type OrganizeMode = "initial" | "incremental";
export type TaskType = "organize_full_directory" | "organize_into_existing";

export interface Placement {
  new_directory_root: string;
  review_root: string;
}

/** A folder or file the user named as a source. */
export interface SourceRecord {
  source_type: "directory" | "file";
  path: string;
  directory_mode?: "atomic" | "contents";
  [key: string]: unknown;
}

export interface TargetDirectoryDetail {
  path: string;
  label: string;
  description: string;
}

/** The normalised strategy of a session (all 25 keys). */
export interface StrategySelection {
  template_id: string;
  template_label: string;
  template_description: string;
  language: string;
  language_label: string;
  density: string;
  density_label: string;
  prefix_style: string;
  prefix_style_label: string;
  caution_level: string;
  caution_level_label: string;
  task_type: TaskType;
  task_type_label: string;
  organize_method: OrganizeMethod;
  organize_mode: OrganizeMode;
  organize_mode_label: string;
  destination_index_depth: number;
  output_dir: string;
  target_profile_id: string;
  target_directories: string[];
  target_directory_details: TargetDirectoryDetail[];
  new_directory_root: string;
  review_root: string;
  note: string;
  preview_directories: string[];
}

export interface ScanProgressItem {
  item_id: string;
  display_name: string;
  source_relpath: string;
  entry_type: string;
  suggested_purpose: string;
  summary: string;
  [key: string]: unknown;
}

export interface ScannerProgress {
  status?: "running" | "completed" | "failed" | string;
  processed_count?: number;
  total_count?: number;
  current_item?: string | null;
  recent_analysis_items?: ScanProgressItem[];
  completed_batches?: number;
  had_failed_batches?: boolean;
  unrecovered_failed_batches?: boolean;
  placeholder_count?: number;
  message?: string;
  batch_count?: number;
  ai_thinking?: boolean;
  is_retrying?: boolean;
  retry_kind?: string | null;
  retry_attempt?: number;
  retry_max_attempts?: number;
}

export type PlannerPhase = "waiting_model" | "streaming_reply" | "validating" | "retrying" | "repairing" | "applying";

export interface PlannerProgress {
  status: "idle" | "running" | "completed" | "failed";
  phase: PlannerPhase | null;
  message: string;
  detail: string | null;
  attempt: number;
  started_at: string | null;
  updated_at: string | null;
  last_completed_at: string | null;
  preserving_previous_plan: boolean;
}

export type PlanItemStatus = "planned" | "review" | "unresolved" | "skipped" | "invalidated";

/** What a planned item and its mapping share: the placement and the user's override. */
interface Placed {
  item_id: string;
  target_slot_id: string;
  reason: string;
  confidence: number | null;
  user_overridden: boolean;
  original_target_slot_id: string | null;
  original_status: string | null;
  overridden_at: string | null;
  can_restore_ai_suggestion: boolean;
}

export interface PlanItem extends Placed {
  display_name: string;
  source_relpath: string;
  entry_type: string;
  suggested_purpose: string;
  content_summary: string;
  mapping_status: string;
  status: PlanItemStatus;
}

export interface PlanMapping extends Placed {
  source_ref_id: string;
  status: string;
}

export interface TargetSlot {
  slot_id: string;
  display_name: string;
  relpath: string;
  depth: number;
  is_new: boolean;
  real_path: string;
  kind: "review" | "directory";
  is_review: boolean;
}

export interface PlanStats {
  move_count: number;
  unresolved_count: number;
  review_count: number;
  directory_count: number;
}

export interface PlanSnapshot {
  summary: string;
  // Empty objects for a session without a plan.
  stats: Partial<PlanStats>;
  placement: Placement;
  // The session event stream the page follows leaves out `items` of each group and `mappings`.
  groups: { directory: string; count: number; items?: PlanItem[] }[];
  items: PlanItem[];
  unresolved_items: string[];
  review_items: PlanItem[];
  invalidated_items: PlanItem[];
  diff_summary: string[];
  change_highlights: string[];
  target_slots: TargetSlot[];
  mappings?: PlanMapping[];
  readiness: { can_precheck?: boolean };
}

export interface ChatMessage {
  role: "system" | "user" | "assistant" | "tool" | string;
  content: string;
  id: string;
  visibility?: "internal" | string;
  [key: string]: unknown;
}

/** What a source alias (the first part of an item's source_relpath) stands for on disk. */
export interface SourceOrigin {
  alias: string;
  path: string;
}

export interface SourceTreeEntry {
  source_relpath: string;
  display_name: string;
  entry_type: "directory" | "file";
  source_mode?: "atomic";
  child_count?: number;
}

export interface IncrementalSelection {
  required: boolean;
  status: "ready" | "pending" | "scanning";
  destination_index_depth: number;
  root_directory_options: unknown[];
  target_directories: unknown[];
  target_directory_tree: unknown[];
  pending_items_count: number;
  source_scan_completed: boolean;
}

export interface PrecheckItemSkip {
  reason: string;
  message: string;
  item_id: string | null;
  display_name: string | null;
  source: string | null;
  target: string | null;
}

/** Where a prechecked move goes. */
interface MoveTarget {
  item_id: string;
  source: string;
  target: string;
  target_slot_id: string;
  target_kind: "review" | "directory";
  is_review: boolean;
}

export interface PrecheckSummary {
  can_execute: boolean;
  blocking_errors: string[];
  warnings: string[];
  item_skips: PrecheckItemSkip[];
  mkdir_preview: string[];
  move_preview: MoveTarget[];
  target_conflict_suggestions: {
    type: "target_name_conflict" | "target_exists";
    target: string;
    items: (MoveTarget & { display_name: string; current_target: string; suggested_target: string })[];
  }[];
  issues: { id: string; severity: "blocking" | "warning" | "review"; message: string; related_item_ids: string[] }[];
  /** The folder the preview's relative paths are relative to. */
  base_folder?: { path: string } | null;
}

export interface ExecutionReport {
  execution_id: string;
  journal_id: string;
  success_count: number;
  failure_count: number;
  skipped_count: number;
  status: "success" | "partial_failure";
  has_cleanup_candidates: boolean;
  cleanup_candidate_count: number;
}

export interface RollbackReport {
  journal_id: string;
  restored_from_execution_id: string;
  success_count: number;
  failure_count: number;
  skipped_count: number;
  status: "success" | "partial_failure";
}

/** The page's whole view of one session. */
export interface SessionSnapshot {
  session_id: string;
  session_title: string;
  target_dir: string;
  placement: Placement;
  stage: SessionStage;
  summary: string;
  scanner_progress: ScannerProgress;
  planner_progress: PlannerProgress;
  plan_snapshot: PlanSnapshot;
  precheck_summary: PrecheckSummary | null;
  execution_report: ExecutionReport | null;
  rollback_report: RollbackReport | null;
  assistant_message: ChatMessage | null;
  messages: ChatMessage[];
  user_constraints: string[];
  source_tree_entries: SourceTreeEntry[];
  /** Empty for one folder organised by its contents, where source_relpath is the path inside it. */
  source_origins?: SourceOrigin[];
  incremental_selection: IncrementalSelection;
  integrity_flags: Record<string, unknown> & { is_stale?: boolean; interrupted_during?: string };
  stale_reason: string | null;
  last_journal_id: string | null;
  last_error: string | null;
  created_at: string;
  updated_at: string;
  strategy: StrategySelection;
}

/** The body of POST /api/sessions; absent keys are not sent. */
export interface CreateSessionRequest {
  sources?: SourceRecord[];
  target_dir?: string;
  resume_if_exists?: boolean;
  organize_method?: OrganizeMethod;
  unattended?: boolean;
  strategy?: Partial<StrategySelection>;
  output_dir?: string;
  target_profile_id?: string;
  target_directories?: string[];
  target_directory_details?: Partial<TargetProfileDirectory>[];
  new_directory_root?: string;
  review_root?: string;
  display_path?: string;
}

export interface CreateSessionReply {
  mode: "created" | "resume_available";
  session_id: string | null;
  restorable_session: SessionSnapshot | null;
  session_snapshot: SessionSnapshot | null;
}

/** Most session routes. */
export interface SessionReply {
  session_id: string;
  session_snapshot: SessionSnapshot;
}

/** A chat message or a target confirmation. */
export interface AssistantReply extends SessionReply {
  assistant_message: ChatMessage | null;
}

export interface RollbackPreview {
  can_execute: boolean;
  blocking_errors: string[];
  item_skips: (PrecheckItemSkip & { action_type?: string })[];
  actions: {
    type: "MOVE" | "RMDIR";
    display_name: string;
    source: string;
    target: string;
    target_slot_id: string;
    target_kind: "review" | "directory";
    is_review: boolean;
    restore_kind: "from_review" | "from_directory";
    current_path: string;
    original_path: string;
  }[];
}

/** Without confirmation the reply carries the preview; a journal id gives a smaller snapshot. */
export interface RollbackReply {
  session_id: string;
  session_snapshot: SessionSnapshot | JournalOnlySnapshot;
  rollback_precheck?: RollbackPreview;
}

export interface JournalOnlySnapshot {
  session_id: string;
  target_dir: string;
  stage: "completed" | "stale";
  execution_report: Pick<ExecutionReport, "execution_id" | "journal_id" | "status">;
  rollback_report?: RollbackReport;
  integrity_flags: { is_stale?: boolean };
}

export interface UpdateItemRequest {
  item_id: string;
  target_dir?: string | null;
  target_slot?: string | null;
  move_to_review?: boolean;
}

export interface CleanupReply {
  session_id: string;
  cleaned_count: number;
  session_snapshot: SessionSnapshot;
}

export interface JournalItem {
  action_type: string;
  status: string;
  message?: string;
  source: string | null;
  target: string | null;
  display_name: string;
  item_id: string | null;
  source_ref_id: string | null;
  target_slot_id: string | null;
  target_kind: "review" | "directory";
  is_review: boolean;
}

export interface JournalSummary {
  journal_id: string;
  execution_id: string;
  target_dir: string;
  status: string;
  created_at: string;
  item_count: number;
  success_count: number;
  failure_count: number;
  rollback_attempt_count: number;
  restore_items: JournalItem[];
  items: JournalItem[];
}

export interface RuleDraftItem {
  path: string;
  label: string;
  current_description: string;
  draft_description: string | null;
  basis: string | null;
  overlap_paths: string[];
  overlap_note: string;
  total_entries: number;
  readable: boolean;
}

export interface SessionRuleDrafts {
  session_id: string;
  journal_id: string;
  suggested_profile_name: string;
  items: RuleDraftItem[];
}

export interface ProfileRuleDrafts {
  profile_id: string;
  items: RuleDraftItem[];
}

// ---- refusals ----------------------------------------------------------------

/** A session refusal: the code and, while the session still loads, its snapshot. */
export interface SnapshotRefusal {
  error_code: string;
  session_snapshot?: SessionSnapshot;
}

/** A not-found answer, or any refusal without a session. */
export interface DetailRefusal {
  detail: string;
}

/** A rule-draft failure: the code twice and the text to show. */
export interface MessageRefusal {
  error_code: string;
  detail: string;
  message: string;
}

/** A body the service could not read (422): one entry per problem. */
export interface ValidationRefusal {
  detail: { type: string; loc: (string | number)[]; msg: string; input: unknown }[];
}

export type Refusal = SnapshotRefusal | DetailRefusal | MessageRefusal | ValidationRefusal;

// ---- target profiles, history, utilities ------------------------------------

export interface TargetProfileDirectory {
  path: string;
  label: string | null;
  description: string | null;
  extensions: string[] | null;
  name_patterns: string[] | null;
}

export interface TargetProfile {
  profile_id: string;
  name: string;
  directories: TargetProfileDirectory[];
  created_at: string;
  updated_at: string;
}

export interface TargetProfileRequest {
  name?: string;
  directories?: Partial<TargetProfileDirectory>[];
}

export interface DeletedProfileReply {
  status: "deleted";
  profile_id: string;
}

export interface HistoryEntry {
  execution_id: string;
  target_dir: string;
  status: string;
  created_at: string;
  item_count: number;
  failure_count: number;
  is_session: boolean;
}

export interface FileHistoryMatch {
  display_name: string;
  source_path: string | null;
  current_path: string | null;
  current_path_exists: boolean;
  status: string;
  message: string;
  decision_basis: "user" | "ai" | null;
  execution_id: string;
  moved_at: string;
  target_dir: string;
}

export interface FileHistorySearch {
  query: string;
  total: number;
  matches: FileHistoryMatch[];
}

export interface DeletedHistoryReply {
  status: "deleted";
  entry_id: string;
  entry_type: "session" | "execution";
}

export interface CommonDir {
  label: string;
  path: string;
}

export interface StatusOk {
  status: "ok";
}

// ---- settings ----------------------------------------------------------------

export type SettingsFamily = "text" | "vision" | "icon_image" | "bg_removal";
export type SecretState = "stored" | "empty" | string;

export interface GlobalSettings {
  IMAGE_ANALYSIS_ENABLED: boolean;
  IMAGE_ANALYSIS_SOURCE_MODE: "shared_text" | "separate";
  DEBUG_MODE: boolean;
  LAUNCH_DEFAULT_ORGANIZE_METHOD: string;
  LAUNCH_DEFAULT_TARGET_PROFILE_ID: string;
  LAUNCH_DEFAULT_TEMPLATE_ID: string;
  LAUNCH_DEFAULT_LANGUAGE: string;
  LAUNCH_DEFAULT_DENSITY: string;
  LAUNCH_DEFAULT_PREFIX_STYLE: string;
  LAUNCH_DEFAULT_CAUTION_LEVEL: string;
  LAUNCH_DEFAULT_NOTE: string;
  LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT: string;
  LAUNCH_DEFAULT_REVIEW_ROOT: string;
  LAUNCH_REVIEW_FOLLOWS_NEW_ROOT: boolean;
  LAUNCH_SKIP_STRATEGY_PROMPT: boolean;
}

export interface TextPreset {
  id: string;
  name: string;
  OPENAI_BASE_URL: string;
  OPENAI_MODEL: string;
  OPENAI_API_KEY: string;
  secret_state: SecretState;
}

export interface VisionPreset {
  id: string;
  name: string;
  IMAGE_ANALYSIS_NAME: string;
  IMAGE_ANALYSIS_BASE_URL: string;
  IMAGE_ANALYSIS_MODEL: string;
  IMAGE_ANALYSIS_API_KEY: string;
  secret_state: SecretState;
}

export interface IconImagePreset {
  id: string;
  name: string;
  image_model: { base_url: string; model: string; api_key: string; secret_state: SecretState };
  image_size: string;
  analysis_concurrency_limit: number;
  image_concurrency_limit: number;
  save_mode: "in_folder" | "centralized";
}

export interface BackgroundRemovalPreset {
  id: string;
  name: string;
  model_id: string;
  api_type: string;
  payload_template: string;
}

export interface BackgroundRemovalCustom {
  name: string;
  model_id: string;
  api_type: string;
  payload_template: string;
  hf_api_token: string;
  secret_state: SecretState;
}

interface PresetFamily<P> {
  configured: boolean;
  active_preset_id: string;
  active_preset: P;
  presets: P[];
}

/** GET /api/settings (no secret values in it). */
export interface SettingsSnapshot {
  global_config: GlobalSettings;
  families: {
    text: PresetFamily<TextPreset> & { family: "text" };
    vision: PresetFamily<VisionPreset> & { family: "vision"; enabled: boolean; mode: "shared_text" | "separate" };
    icon_image: PresetFamily<IconImagePreset & { text_model?: Record<string, unknown> }> & { family: "icon_image" };
    bg_removal: {
      family: "bg_removal";
      configured: boolean;
      mode: "preset" | "custom";
      preset_id: string | null;
      active_preset: BackgroundRemovalCustom;
      builtin_presets: BackgroundRemovalPreset[];
      custom: BackgroundRemovalCustom;
    };
  };
  status: {
    text_configured: boolean;
    vision_configured: boolean;
    icon_image_configured: boolean;
    bg_removal_configured: boolean;
  };
  runtime: { log_paths: { runtime_log: string; debug_log: string } };
}

/** GET /api/settings/runtime/{family}: the effective settings with the secret. */
export type SettingsRuntime = Record<string, unknown> & { name: string };

export interface SecretAction {
  action: "keep" | "clear" | "replace";
  value?: string | null;
}

export interface SettingsUpdate {
  global_config?: Partial<GlobalSettings>;
  families?: Partial<
    Record<
      SettingsFamily,
      {
        preset?: Record<string, unknown>;
        custom?: Record<string, unknown>;
        secret?: SecretAction;
        enabled?: boolean;
        mode?: string;
      }
    >
  >;
}

export interface PresetCreateRequest {
  name: string;
  copy_from_active?: boolean;
  preset?: Record<string, unknown>;
  secret?: SecretAction;
}

export interface PresetCreateReply {
  status: "ok";
  id: string;
}

/** The form's values for a connection test or a model listing. */
export interface SettingsProbeRequest {
  family: string;
  preset?: Record<string, unknown> | null;
  secret?: SecretAction | null;
  mode?: string | null;
}

/** A connection test answers its own error bodies (status "error"). */
export interface SettingsTestReply {
  status: "ok" | "error";
  family: string;
  code: string;
  message: string;
  details?: { verification_type: string; expected: string; actual: string };
}

export interface ModelListReply {
  status: "ok" | "error";
  family: string;
  code?: string;
  message?: string;
  models: { id: string; created: unknown; owned_by: string | null }[];
}

// ---- icon workbench ------------------------------------------------------------

export type IconAnalysisStatus = "idle" | "analyzing" | "ready" | "error";
export type IconVersionStatus = "generating" | "ready" | "error";

export interface IconAnalysisResult {
  category: string;
  visual_subject: string;
  summary: string;
  suggested_prompt: string;
  analyzed_at: string;
}

export interface IconPreviewVersion {
  version_id: string;
  version_number: number;
  prompt: string;
  image_path: string;
  status: IconVersionStatus;
  error_message: string | null;
  created_at: string;
  /** The service's route for the image (needs the token). */
  image_url: string;
}

export interface FolderIconCandidate {
  folder_id: string;
  folder_path: string;
  folder_name: string;
  analysis_status: IconAnalysisStatus;
  analysis: IconAnalysisResult | null;
  current_prompt: string;
  prompt_customized: boolean;
  versions: IconPreviewVersion[];
  current_version_id: string | null;
  applied_version_id: string | null;
  applied_at: string | null;
  last_error: string | null;
  updated_at: string;
}

/** One per-folder result of a host icon command, with the task's version id added. */
export interface IconTaskResult {
  folder_id: string | null;
  folder_name: string | null;
  folder_path: string | null;
  version_id: string | null;
  status: string;
  message: string;
}

export interface IconClientActionSummary {
  action_type: string;
  summary: { success_count: number; failed_count: number; skipped_count: number; message: string };
  results: IconTaskResult[];
  updated_at: string;
}

/** The icon session as every icon route and event sends it. */
export interface IconSession {
  session_id: string;
  target_paths: string[];
  folders: FolderIconCandidate[];
  last_client_action: IconClientActionSummary | null;
  created_at: string;
  updated_at: string;
  folder_count: number;
  ready_count: number;
}

export interface IconSessionHistoryItem {
  session_id: string;
  created_at: string;
  updated_at: string;
  target_count: number;
  folder_count: number;
  ready_count: number;
  applied_count: number;
  error_count: number;
  target_paths: string[];
  last_action_type: string | null;
  last_action_message: string | null;
  last_action_at: string | null;
}

export interface IconTemplate {
  template_id: string;
  name: string;
  description: string;
  prompt_template: string;
  cover_image: string | null;
  is_builtin: boolean;
  created_at: string;
  updated_at: string;
}

export interface IconTemplateRequest {
  name: string;
  description?: string;
  prompt_template: string;
}

/** An apply task, handed unchanged to the host's apply_ready_icons. */
export interface ApplyIconTask {
  folder_id: string;
  folder_name: string;
  folder_path: string;
  version_id: string;
  image_path: string;
  save_mode: "in_folder" | "centralized";
}

export interface IconSkippedItem {
  folder_id: string;
  folder_name: string;
  status: "skipped";
  message: string;
}

export interface ApplyTaskList {
  session_id: string;
  total: number;
  ready_count: number;
  skipped_count: number;
  tasks: ApplyIconTask[];
  skipped_items: IconSkippedItem[];
}

export interface IconClientActionReport {
  action_type: "apply_icons" | "restore_icons" | string;
  results?: IconTaskResult[];
  skipped_items?: (IconSkippedItem | IconTaskResult)[];
}

/** The active icon image preset as the workbench shows it (keys never included). */
export type IconWorkbenchConfig = IconImagePreset & {
  text_model: {
    name: string;
    base_url: string;
    model: string;
    api_key: string;
    secret_state: SecretState;
    configured: boolean;
  };
};

export interface IconConfigPayload {
  config: IconWorkbenchConfig;
  presets: IconImagePreset[];
  active_preset_id: string;
  status: SettingsSnapshot["status"];
}

/** POST /config: the preset's public fields; an absent api_key keeps the key, "" clears it. */
export interface IconConfigUpdate {
  name?: string | null;
  image_model?: { base_url?: string | null; model?: string | null; api_key?: string | null } | null;
  image_size?: string | null;
  analysis_concurrency_limit?: number | string | null;
  image_concurrency_limit?: number | string | null;
  save_mode?: string | null;
}
