// Chinese labels of session stages and history statuses, and the short date
// format of lists. Unknown values are shown unchanged.

const STAGE_LABELS: Record<string, string> = {
  idle: "准备中",
  draft: "正在准备方案",
  scanning: "正在扫描",
  selecting_incremental_scope: "选择目标目录",
  planning: "完善方案",
  ready_for_precheck: "可进行检查",
  ready_to_execute: "检查已通过",
  executing: "正在执行",
  completed: "整理完成",
  rolling_back: "正在回退",
  abandoned: "已结束",
  stale: "目录内容已变化",
  interrupted: "已中断",
  partial_failure: "部分失败",
  rollback_partial_failure: "回退部分失败",
};

const HISTORY_STATUS_LABELS: Record<string, string> = {
  completed: "整理完成",
  success: "整理完成",
  partial_failure: "部分失败",
  rolled_back: "已回退",
  rollback_partial_failure: "回退部分失败",
  scanning: "正在扫描",
  selecting_incremental_scope: "选择目标目录",
  planning: "正在调整方案",
  ready_for_precheck: "可进行检查",
  ready_to_execute: "检查已通过",
  executing: "正在执行",
  failed: "已中断",
  partially_completed: "部分完成",
  drafting: "正在准备方案",
};

function lookUp(table: Record<string, string>, value: string | null | undefined, empty: string): string {
  if (!value) return empty;
  return Object.hasOwn(table, value.toLowerCase()) ? table[value.toLowerCase()] : value;
}

export const stageLabel = (stage: string | null | undefined) => lookUp(STAGE_LABELS, stage, "准备中");
export const historyStatusLabel = (status: string | null | undefined) =>
  lookUp(HISTORY_STATUS_LABELS, status, "状态未知");

const SHORT_DATE_TIME = new Intl.DateTimeFormat("zh-CN", {
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

export function formatShortDateTime(timestamp: string): string {
  try {
    return SHORT_DATE_TIME.format(new Date(timestamp));
  } catch {
    return timestamp;
  }
}

/** Names in Chinese collation with numbers compared as numbers (note_2 before note_10), letter case aside. */
export const NATURAL_NAME_ORDER = new Intl.Collator("zh-Hans-CN", { numeric: true, sensitivity: "base" });
