// What the floating task pill shows for a polled session snapshot, or null
// when the session is not doing anything worth showing.

export interface TaskPillModel {
  label: string;
  percent: number;
  indeterminate: boolean;
}

export interface PolledSnapshot {
  session_id?: string;
  stage?: string;
  target_dir?: string;
  scanner_progress?: { processed_count?: number; total_count?: number } | null;
  planner_progress?: { status?: string; message?: string } | null;
}

export function taskPillModel(snapshot: PolledSnapshot | null | undefined): TaskPillModel | null {
  if (!snapshot) return null;
  if (snapshot.stage === "scanning") {
    const processed = Number(snapshot.scanner_progress?.processed_count ?? 0) || 0;
    const total = Number(snapshot.scanner_progress?.total_count ?? 0) || 0;
    const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((processed / total) * 100))) : 0;
    return {
      label: processed !== 0 ? `正在分析内容（${processed}/${total}）` : "正在读取目录",
      percent,
      indeterminate: false,
    };
  }
  if (snapshot.planner_progress?.status === "running") {
    return { label: snapshot.planner_progress.message || "正在生成方案", percent: 0, indeterminate: true };
  }
  if (snapshot.stage === "executing") return { label: "正在执行整理", percent: 0, indeterminate: true };
  if (snapshot.stage === "rolling_back") return { label: "正在执行回退", percent: 0, indeterminate: true };
  return null;
}
