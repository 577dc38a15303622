// The page's host-command map against the host's own command table (printed
// by the build's tests/quorvane_page_scripts), so that the two cannot drift apart.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { builtProgram, programsBuilt } from "../../e2e/support/build-output.mjs";
import type { HostCommand, HostCommandArgs } from "./host-commands";

const TOOL = builtProgram("tests/quorvane_page_scripts");
const TITLE = "the page's host commands and the host's command table";

interface HostArg {
  key: string;
  type: "text" | "text_list" | "apply_tasks" | "restore_tasks" | "bg_config";
}
interface HostCommandEntry {
  name: string;
  args: HostArg[];
  on_pool: boolean;
}

const config = { modelId: "m", apiType: "gradio", payloadTemplate: "{}" };

// One argument list per command of the map: the compiler keeps it complete
// and each list of the shape the map gives the command.
const ARGS: { [C in HostCommand]: HostCommandArgs<C> } = {
  get_runtime_config: [],
  inspect_paths: [{ paths: ["/d"] }],
  list_directory_entries: [{ path: "/d" }],
  open_directory: [{ path: "/d" }],
  open_url: [{ url: "https://example.com" }],
  save_file_as: [{ sourcePath: "/d/a.png", filename: "a.png" }],
  pick_directory: [],
  pick_directories: [],
  pick_files: [],
  show_desktop_notification: [{ title: "t", body: "b" }],
  show_desktop_notification_when_away: [{ title: "t", body: "b" }],
  apply_folder_icon: [{ folderPath: "/d", imagePath: "/d/a.png" }],
  apply_ready_icons: [{ tasks: [{ folder_path: "/d", image_path: "/d/a.png" }] }],
  clear_folder_icon: [{ folderPath: "/d" }],
  can_restore_folder_icon: [{ folderPath: "/d" }],
  restore_last_folder_icon: [{ folderPath: "/d" }],
  restore_ready_icons: [{ tasks: [{ folder_path: "/d" }] }],
  test_bg_removal_connection: [{ config }],
  remove_background_for_image: [{ imagePath: "/d/a.png", config }],
};

// What a value of each of the host's argument types looks like.
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const tasksWith = (keys: string[]) => (v: unknown) =>
  Array.isArray(v) && v.every((task) => isObject(task) && keys.every((k) => typeof task[k] === "string"));
const OF_TYPE: Record<HostArg["type"], (value: unknown) => boolean> = {
  text: (v) => typeof v === "string",
  text_list: (v) => Array.isArray(v) && v.every((e) => typeof e === "string"),
  apply_tasks: tasksWith(["folder_path", "image_path"]),
  restore_tasks: tasksWith(["folder_path"]),
  bg_config: isObject,
};

function hostTable(): HostCommandEntry[] {
  const printed = JSON.parse(execFileSync(TOOL, [], { encoding: "utf8", timeout: 20000 })) as {
    commands: HostCommandEntry[];
  };
  return printed.commands;
}

const built = programsBuilt([TOOL], TITLE);

describe.skipIf(!built)(TITLE, () => {
  const table = built ? hostTable() : [];

  it("names the same commands", () => {
    expect(Object.keys(ARGS).sort()).toEqual(table.map((c) => c.name).sort());
  });

  it("gives each command the host's argument keys and types", () => {
    for (const command of table) {
      const args = (ARGS[command.name as HostCommand] ?? []) as Record<string, unknown>[];
      const given = args[0] ?? {};
      expect(Object.keys(given).sort(), command.name).toEqual(command.args.map((a) => a.key).sort());
      for (const arg of command.args)
        expect(OF_TYPE[arg.type](given[arg.key]), `${command.name}.${arg.key} as ${arg.type}`).toBe(true);
    }
  });
});
