// What the settings page hands each tab: the snapshot, the editor state and
// the operations, so that the tabs only draw and call.

import type { GlobalSettings, ModelListReply, SettingsSnapshot } from "../../lib/api-types";
import type { PresetEntry } from "./controls";
import type { EditorState, PresetFamily, ProbeResult, SecretFamily, TabId } from "./settings-model";

export type TestFamily = "text" | "vision" | "icon_image" | "bg_removal";
export type ModelFamily = "text" | "vision" | "icon_image";

export interface TabProps {
  snapshot: SettingsSnapshot;
  editor: EditorState;
  update: (change: (state: EditorState) => EditorState) => void;
  setGlobal: <K extends keyof GlobalSettings>(key: K, value: GlobalSettings[K]) => void;
  setGlobals: (values: Partial<GlobalSettings>) => void;
  setSecret: (family: SecretFamily, field: EditorState["secrets"][SecretFamily]) => void;
  presets: {
    switchTo: (family: PresetFamily, preset: PresetEntry) => void;
    create: (family: PresetFamily) => void;
    remove: (family: PresetFamily, preset: PresetEntry) => void;
  };
  tests: {
    run: (family: TestFamily) => void;
    result: (family: TestFamily) => ProbeResult | null;
    running: (family: TestFamily) => boolean;
  };
  models: {
    fetch: (family: ModelFamily) => void;
    list: (family: ModelFamily) => ModelListReply | null;
    loading: (family: ModelFamily) => boolean;
  };
  openTab: (tab: TabId | "vision") => void;
  notify: (text: string) => void;
  fail: (text: string) => void;
}
