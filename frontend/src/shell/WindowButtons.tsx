// Minimise, maximise/restore and close of the frameless desktop window;
// absent in a plain browser.

import { useState } from "react";
import { Copy, Minus, Square, X } from "lucide-react";
import { invokeCommand, isDesktopApp } from "../lib/host-commands";

export function WindowButtons({ mounted }: { mounted: boolean }) {
  const [maximized, setMaximized] = useState(false);
  if (!mounted || !isDesktopApp()) return null;

  const toggleMaximize = async () => {
    await invokeCommand("window_toggle_maximize");
    const state = await invokeCommand("window_is_maximized");
    if (typeof state === "boolean") setMaximized(state);
  };
  const maximizeLabel = maximized ? "向下还原" : "最大化";

  return (
    <div className="window-buttons">
      <button type="button" className="window-button" title="最小化" aria-label="最小化" onClick={() => void invokeCommand("window_minimize")}>
        <Minus size={16} aria-hidden />
      </button>
      <button type="button" className="window-button" title={maximizeLabel} aria-label={maximizeLabel} onClick={() => void toggleMaximize()}>
        {maximized ? <Copy size={14} aria-hidden /> : <Square size={13} aria-hidden />}
      </button>
      <button type="button" className="window-button is-close" title="关闭" aria-label="关闭" onClick={() => void invokeCommand("window_close")}>
        <X size={16} aria-hidden />
      </button>
    </div>
  );
}
