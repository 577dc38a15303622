// What the launcher's landing face reads from the service. Whether the
// service is reachable is the health probe's answer; each list loads on its
// own, and one the service does not serve or fails to read stays empty.
// A list counts against reachability only when it got no answer at all or
// was refused for its token: then the page cannot use the service either.

import type { ApiClient } from "../../lib/api";
import type { CommonDir, HistoryEntry, SettingsSnapshot, TargetProfile } from "../../lib/api-types";
import { isUnreachableError, UserFacingError } from "../../lib/errors";
import { defaultStrategySelection, type StrategyChoice } from "../../lib/strategy-catalog";

export const RECENT_HISTORY_COUNT = 5;

export type LandingList = "settings" | "commonDirs" | "history" | "profiles";

export interface LandingState {
  health: "checking" | "ok" | "down";
  /** Lists whose last load got no answer or was refused for the token. */
  cutOff: LandingList[];
  /** Lists whose load has not settled yet. */
  pending: LandingList[];
  /** Lists whose last load failed in any way. */
  failed: LandingList[];
  settings: SettingsSnapshot | null;
  commonDirs: CommonDir[];
  history: HistoryEntry[];
  profiles: TargetProfile[];
  /** The selection a new task starts from. */
  strategy: StrategyChoice;
}

export function initialLandingState(): LandingState {
  return {
    health: "checking",
    cutOff: [],
    pending: ["settings", "commonDirs", "history", "profiles"],
    failed: [],
    settings: null,
    commonDirs: [],
    history: [],
    profiles: [],
    strategy: defaultStrategySelection(),
  };
}

export function isUnreachable(state: LandingState): boolean {
  return state.health === "down" || state.cutOff.length > 0;
}

/** True for a failure that says the page cannot use the service at all. */
export function losesService(error: unknown): boolean {
  return (
    isUnreachableError(error) || (error instanceof UserFacingError && (error.status === 401 || error.status === 403))
  );
}

type Change = (state: LandingState) => LandingState;

function markList(state: LandingState, list: LandingList, cutOff: boolean, failed = cutOff): LandingState {
  const without = (names: LandingList[]) => names.filter((name) => name !== list);
  return {
    ...state,
    cutOff: cutOff ? [...without(state.cutOff), list] : without(state.cutOff),
    failed: failed ? [...without(state.failed), list] : without(state.failed),
    pending: without(state.pending),
  };
}

const LISTS: LandingList[] = ["settings", "commonDirs", "history", "profiles"];

/**
 * Starts the health probe and every list at once; each reports its own
 * change through `apply` when it settles. A state's health stays as it was
 * until the new probe answers, so a retry does not flash the notice away.
 */
export function loadLanding(client: ApiClient, apply: (change: Change) => void): Promise<void> {
  apply((state) => ({ ...state, pending: [...LISTS] }));
  const health = client
    .getHealth()
    .then((reply) => reply.status === "ok")
    .catch(() => false)
    .then((ok) => apply((state) => ({ ...state, health: ok ? "ok" : "down" })));

  function list<T>(
    name: LandingList,
    load: () => Promise<T>,
    store: (state: LandingState, value: T | null) => LandingState,
  ) {
    return load().then(
      (value) => apply((state) => markList(store(state, value), name, false)),
      (error: unknown) => {
        console.warn(`launcher: ${name} could not be loaded`, error);
        apply((state) => markList(store(state, null), name, losesService(error), true));
      },
    );
  }

  return Promise.all([
    health,
    list("settings", client.getSettings, (state, settings) => ({ ...state, settings })),
    list("commonDirs", client.getCommonDirs, (state, dirs) => ({
      ...state,
      commonDirs: Array.isArray(dirs) ? dirs : [],
    })),
    list("history", client.getHistory, (state, entries) => ({
      ...state,
      history: Array.isArray(entries) ? entries.slice(0, RECENT_HISTORY_COUNT) : [],
    })),
    list("profiles", client.getTargetProfiles, (state, profiles) => ({ ...state, profiles: profiles ?? [] })),
  ]).then(() => undefined);
}
