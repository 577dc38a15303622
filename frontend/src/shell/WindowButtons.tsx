// Minimise, maximise/restore and close of the frameless desktop window;
// absent in a plain browser.

import { useState } from "react";
import { Copy, Minus, Square, X } from "lucide-react";
import { isDesktopApp, windowOperation } from "../lib/host-commands";

export function WindowButtons({ mounted }: { mounted: boolean }) {
  const [maximized, setMaximized] = useState(false);
  if (!mounted || !isDesktopApp()) return null;

  const toggleMaximize = async () => {
    await windowOperation("toggleMaximize");
    const state = await windowOperation("isMaximized");
    if (typeof state === "boolean") setMaximized(state);
  };
  const maximizeLabel = maximized ? "向下还原" : "最大化";

  return (
    <div className="window-buttons">
      <button
        type="button"
        className="window-button"
        title="最小化"
        aria-label="最小化"
        onClick={() => void windowOperation("minimize")}
      >
        <Minus size={16} aria-hidden />
      </button>
      <button
        type="button"
        className="window-button"
        title={maximizeLabel}
        aria-label={maximizeLabel}
        onClick={() => void toggleMaximize()}
      >
        {maximized ? <Copy size={14} aria-hidden /> : <Square size={13} aria-hidden />}
      </button>
      <button
        type="button"
        className="window-button is-close"
        title="关闭"
        aria-label="关闭"
        onClick={() => void windowOperation("close")}
      >
        <X size={16} aria-hidden />
      </button>
    </div>
  );
}
