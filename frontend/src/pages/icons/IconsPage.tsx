// The icon workbench page: it wires the page's controller to the service,
// the host and the event stream, and arranges the panels: the top bar, the
// status bars, the folder list, the bottom bar and the dialogs.

import { Loader2 } from "lucide-react";
import { useApiClient } from "../../lib/api-context";
import { openIconSessionEventStream } from "../../lib/event-stream";
import { invokeCommand, isDesktopApp, openDirectory, pickDirectories } from "../../lib/host-commands";
import { getApiBaseUrl, getApiToken, resolveRuntimeConfig, RUNTIME_READY_EVENT } from "../../lib/runtime";
import { useOwnStore, useStoreState } from "../../lib/store";
import { browserTimers } from "../../lib/stream-status";
import { BottomBar } from "./BottomBar";
import { FolderList } from "./FolderList";
import { IconsController } from "./icons-controller";
import { PageDialogs } from "./PageDialogs";
import { StatusBars } from "./StatusBars";
import { TopBar } from "./TopBar";
import "./icons.css";

/** One controller per mount (so a second mount gets a fresh one); it follows the host's runtime as it changes. */
function useIconsController(): IconsController | null {
  const api = useApiClient();
  return useOwnStore(
    () => {
      const made = new IconsController({
        api,
        openStream: openIconSessionEventStream,
        baseUrl: getApiBaseUrl,
        token: getApiToken,
        isDesktop: isDesktopApp,
        waitForRuntime: () => resolveRuntimeConfig(),
        invoke: invokeCommand,
        pickDirectories,
        openDirectory,
        timers: browserTimers,
      });
      made.start();
      return made;
    },
    [],
    (made) => {
      const onRuntime = () => made.runtimeChanged();
      window.addEventListener(RUNTIME_READY_EVENT, onRuntime);
      return () => window.removeEventListener(RUNTIME_READY_EVENT, onRuntime);
    },
  );
}

function Starting() {
  return (
    <div className="icons-page">
      <div className="icons-loading">
        <Loader2 size={18} className="spin" aria-hidden /> 正在恢复图标工坊...
      </div>
    </div>
  );
}

export function IconsPage() {
  const controller = useIconsController();
  if (!controller) return <Starting />;
  return <Workbench controller={controller} />;
}

function Workbench({ controller }: { controller: IconsController }) {
  const state = useStoreState(controller);
  if (state.starting) return <Starting />;
  return (
    <div className="icons-page" data-testid="icons-page">
      <TopBar state={state} controller={controller} />
      <StatusBars state={state} controller={controller} />
      <FolderList state={state} controller={controller} />
      <BottomBar state={state} controller={controller} />
      <PageDialogs state={state} controller={controller} />
    </div>
  );
}
