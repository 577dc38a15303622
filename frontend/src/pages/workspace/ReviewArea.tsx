// The main area after the plan: the safety review, the execution screen,
// the result, the empty-folder state and the interrupted scan. These views
// take the controller's state and operations; this is their meeting point
// with the workspace frame.

import { Loader2, ShieldCheck } from "lucide-react";
import type { MainArea } from "./layout-model";
import type { WorkspaceSessionController, WorkspaceState } from "./session-controller";

export interface ReviewAreaProps {
  area: MainArea;
  state: WorkspaceState;
  controller: WorkspaceSessionController;
  readonly: boolean;
}

const TITLES: Partial<Record<MainArea, [string, string]>> = {
  review: ["安全检查已通过", "移动前检查已完成，确认后即可执行整理。"],
  execution: ["正在执行整理", "正在移动文件，请稍后..."],
  result: ["整理已完成", "可以查看结果、处理失败项或清理空目录。"],
  empty_folder: ["当前目录为空", "这次任务没有发现需要整理的内容。"],
  interrupted_scan: ["扫描已中断", "建议重新扫描一次，确认目录状态后再继续。"],
};

export function ReviewArea({ area, state }: ReviewAreaProps) {
  const [title, text] = TITLES[area] ?? ["当前任务", "当前任务正在推进。"];
  const moves = state.snapshot?.precheck_summary?.move_preview?.length ?? 0;
  return (
    <div className="ws-empty" data-testid={`area-${area}`}>
      {area === "execution" ? <Loader2 size={30} className="spin" aria-hidden /> : <ShieldCheck size={34} aria-hidden />}
      <h2>{title}</h2>
      <p>{text}</p>
      {area === "review" && <p className="muted">待移动 {moves} 项</p>}
    </div>
  );
}
