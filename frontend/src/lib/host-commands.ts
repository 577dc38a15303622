// Typed host commands. `runHostCommand` tells a done call from a closed
// dialog and from a failure (no host, or the host's failure text);
// `invokeCommand` is the neutral form: a failed or unavailable call becomes
// null plus a console warning, so pages never see a host failure as an
// exception.

import { callHost, callWindow, hasHostBridge, type WindowOperation } from "./host-bridge";

/** The runtime object: the service's runtime record plus the API token. */
export interface RuntimeConfig {
  base_url?: string;
  host?: string;
  port?: number;
  pid?: number;
  started_at?: string;
  instance_id?: string | null;
  api_token?: string;
}

export interface PathInfo {
  path: string;
  is_dir: boolean;
  is_file: boolean;
  error_code: string | null;
  message: string | null;
}

export interface DirectoryEntry {
  path: string;
  is_dir: boolean;
  is_file: boolean;
}

export interface PathBatchResult<T> {
  ok: boolean;
  items: T[];
  ignored_count: number;
  error_code: string | null;
  message: string | null;
}

export interface ApplyIconTask {
  folder_path: string;
  image_path: string;
  folder_id?: string;
  folder_name?: string;
  save_mode?: "in_folder" | "centralized";
}

export interface RestoreIconTask {
  folder_path: string;
  folder_id?: string;
  folder_name?: string;
}

export interface IconTaskResult {
  folder_id: string | null;
  folder_name: string | null;
  folder_path: string;
  status: "applied" | "restored" | "failed";
  message: string;
}

export interface BackgroundRemovalConfig {
  modelId: string;
  apiType: string;
  payloadTemplate: string;
  /** Leave out: the host reads the stored token itself. Set (null / "" for none) only to test an unsaved one. */
  apiToken?: string | null;
}

/**
 * Command name -> arguments (null: the command takes none), the answer of a
 * done call, and the answer that means the user closed the dialog (never for
 * commands without a dialog), as the host's command table fixes them.
 */
export interface HostCommandMap {
  get_runtime_config: { args: null; result: RuntimeConfig | null; cancel: never };
  inspect_paths: { args: { paths: string[] }; result: PathBatchResult<PathInfo>; cancel: never };
  list_directory_entries: { args: { path: string }; result: PathBatchResult<DirectoryEntry>; cancel: never };
  open_directory: { args: { path: string }; result: null; cancel: never };
  open_url: { args: { url: string }; result: null; cancel: never };
  save_file_as: { args: { sourcePath: string; filename: string }; result: true; cancel: false };
  pick_directory: { args: null; result: string; cancel: null };
  pick_directories: { args: null; result: string[]; cancel: null };
  pick_files: { args: null; result: string[]; cancel: null };
  show_desktop_notification: { args: { title: string; body: string }; result: null; cancel: never };
  show_desktop_notification_when_away: { args: { title: string; body: string }; result: boolean; cancel: never };
  apply_folder_icon: { args: { folderPath: string; imagePath: string }; result: string; cancel: never };
  apply_ready_icons: { args: { tasks: ApplyIconTask[] }; result: IconTaskResult[]; cancel: never };
  clear_folder_icon: { args: { folderPath: string }; result: string; cancel: never };
  can_restore_folder_icon: { args: { folderPath: string }; result: boolean; cancel: never };
  restore_last_folder_icon: { args: { folderPath: string }; result: string; cancel: never };
  restore_ready_icons: { args: { tasks: RestoreIconTask[] }; result: IconTaskResult[]; cancel: never };
  test_bg_removal_connection: {
    args: { config: BackgroundRemovalConfig };
    result: { status: string; message: string };
    cancel: never;
  };
  remove_background_for_image: {
    args: { imagePath: string; config: BackgroundRemovalConfig };
    result: string;
    cancel: never;
  };
}

export type HostCommand = keyof HostCommandMap;
/** The argument list of a command: empty when it takes none, else its one argument object. */
export type HostCommandArgs<C extends HostCommand> = HostCommandMap[C]["args"] extends null
  ? []
  : [HostCommandMap[C]["args"]];
/** What the host answers, closed dialogs included. */
export type HostAnswer<C extends HostCommand> = HostCommandMap[C]["result"] | HostCommandMap[C]["cancel"];

export type HostOutcome<T> =
  { status: "done"; value: T } | { status: "cancelled" } | { status: "failed"; error: string };

// The answers that mean "the user closed the dialog".
const CANCEL_ANSWERS: Partial<Record<HostCommand, null | false>> = {
  save_file_as: false,
  pick_directory: null,
  pick_directories: null,
  pick_files: null,
};

function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export function isDesktopApp(): boolean {
  return hasHostBridge();
}

/** One command, telling a done call from a closed dialog and from a failure. */
export async function runHostCommand<C extends HostCommand>(
  command: C,
  ...args: HostCommandArgs<C>
): Promise<HostOutcome<HostCommandMap[C]["result"]>> {
  let answer: unknown;
  try {
    answer = await callHost(command, (args[0] ?? {}) as Record<string, unknown>);
  } catch (error) {
    return { status: "failed", error: failureText(error) };
  }
  if (command in CANCEL_ANSWERS && answer === CANCEL_ANSWERS[command]) return { status: "cancelled" };
  return { status: "done", value: answer as HostCommandMap[C]["result"] };
}

/** The neutral form: the host's answer, or null (with a console warning) when the call failed. */
export async function invokeCommand<C extends HostCommand>(
  command: C,
  ...args: HostCommandArgs<C>
): Promise<HostAnswer<C> | null> {
  const outcome = await runHostCommand(command, ...args);
  if (outcome.status === "failed") {
    console.warn(`host command ${command} failed`, outcome.error);
    return null;
  }
  return outcome.status === "done" ? outcome.value : (CANCEL_ANSWERS[command] as HostAnswer<C>);
}

/** A window operation of the frameless main window; null when it failed or there is no host. */
export async function windowOperation(operation: WindowOperation): Promise<unknown> {
  try {
    return await callWindow(operation);
  } catch (error) {
    console.warn(`window operation ${operation} failed`, error);
    return null;
  }
}

export const pickDirectory = () => runHostCommand("pick_directory");
export const pickDirectories = () => runHostCommand("pick_directories");
export const pickFiles = () => runHostCommand("pick_files");

export async function inspectPaths(paths: string[]): Promise<PathInfo[]> {
  const result = await invokeCommand("inspect_paths", { paths });
  return result?.items ?? [];
}

/** The error code of the listing the page makes up when the host gave none (outside the host, or a failed call). */
export const HOST_COMMAND_FAILED = "HOST_COMMAND_FAILED";

export async function listDirectoryEntries(path: string): Promise<PathBatchResult<DirectoryEntry>> {
  const result = await invokeCommand("list_directory_entries", { path });
  return (
    result ?? {
      ok: false,
      items: [],
      ignored_count: 0,
      error_code: HOST_COMMAND_FAILED,
      message: "无法读取桌面端目录列表。",
    }
  );
}

/** Shows the item in the file manager; the host's failure text (it ends with the path) when that could not be done. */
export async function openDirectory(path: string): Promise<string | null> {
  const outcome = await runHostCommand("open_directory", { path });
  return outcome.status === "failed" ? outcome.error : null;
}

/**
 * How an icon apply answers (`apply_folder_icon`, or an "applied" result's
 * message) when this desktop does not show folder icons: the icon is written
 * but no file manager here will display it. The path follows after ": ".
 */
export const ICON_NOT_SHOWN_TEXT = "图标已写入文件夹，但当前桌面不显示自定义文件夹图标";

export function iconNotShown(answer: string | null | undefined): boolean {
  return typeof answer === "string" && answer.startsWith(ICON_NOT_SHOWN_TEXT);
}

/** Copies the file to where the user chooses; cancelled when the dialog was closed. */
export function saveFileAs(sourcePath: string, filename: string): Promise<HostOutcome<true>> {
  return runHostCommand("save_file_as", { sourcePath, filename });
}

export async function openUrl(url: string): Promise<void> {
  await invokeCommand("open_url", { url });
}
