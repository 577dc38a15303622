// Live view of the header-context store: re-read on every context change.

import { useEffect, useState } from "react";
import {
  getActiveRoute,
  HISTORY_CONTEXT_KEY,
  ICONS_CONTEXT_KEY,
  readStoredContext,
  RULES_CONTEXT_KEY,
  SETTINGS_CONTEXT_KEY,
  subscribeContextChange,
  WORKSPACE_CONTEXT_KEY,
} from "../lib/header-context";
import type { HeaderContexts } from "./header-text";

export interface StoredShellState {
  activeRoute: string | null;
  contexts: HeaderContexts;
}

function readShellState(): StoredShellState {
  return {
    activeRoute: getActiveRoute(),
    contexts: {
      workspace: readStoredContext(WORKSPACE_CONTEXT_KEY),
      rules: readStoredContext(RULES_CONTEXT_KEY),
      history: readStoredContext(HISTORY_CONTEXT_KEY),
      settings: readStoredContext(SETTINGS_CONTEXT_KEY),
      icons: readStoredContext(ICONS_CONTEXT_KEY),
    },
  };
}

/** Null until mounted; then the stored values, kept current. */
export function useStoredShellState(): StoredShellState | null {
  const [state, setState] = useState<StoredShellState | null>(null);
  useEffect(() => {
    setState(readShellState());
    return subscribeContextChange(() => setState(readShellState()));
  }, []);
  return state;
}
