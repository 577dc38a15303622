// The veil shown while a launch waits for the service.

import { LoaderCircle } from "lucide-react";
import { displayNameOfPath } from "../../lib/path-text";

export function LaunchOverlay({ displayPath }: { displayPath: string }) {
  return (
    <div className="launcher-veil is-launch" data-testid="launch-overlay">
      <div className="launch-card" role="status">
        <LoaderCircle size={28} className="spin" aria-hidden />
        <strong>正在打开整理工作区</strong>
        <span className="launch-step">正在准备读取目录</span>
        <p>已确认整理对象，正在进入只读扫描阶段。</p>
        <div className="launch-target">
          <span>{displayNameOfPath(displayPath, "当前目录")}</span>
          <em>等待读取</em>
        </div>
      </div>
    </div>
  );
}
