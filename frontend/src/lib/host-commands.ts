// Typed host commands. Pages never see a host failure as an exception: every
// failed or unavailable call becomes null plus a console warning, and each
// command function maps null to a neutral result.

import { callHost, callWindow, hasHostBridge, type WindowOperation } from "./host-bridge";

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
  apiToken?: string | null;
}

type NoArgs = Record<string, never>;

/** Command name -> argument object and answer, as the host's command table fixes them. */
export interface HostCommandMap {
  get_runtime_config: { args: NoArgs; result: RuntimeConfig | null };
  inspect_paths: { args: { paths: string[] }; result: PathBatchResult<PathInfo> };
  list_directory_entries: { args: { path: string }; result: PathBatchResult<DirectoryEntry> };
  open_directory: { args: { path: string }; result: null };
  open_url: { args: { url: string }; result: null };
  save_file_as: { args: { sourcePath: string; filename: string }; result: boolean };
  pick_directory: { args: NoArgs; result: string | null };
  pick_directories: { args: NoArgs; result: string[] | null };
  pick_files: { args: NoArgs; result: string[] | null };
  show_desktop_notification: { args: { title: string; body: string }; result: null };
  show_desktop_notification_when_away: { args: { title: string; body: string }; result: boolean };
  apply_folder_icon: { args: { folderPath: string; imagePath: string }; result: string };
  apply_ready_icons: { args: { tasks: ApplyIconTask[] }; result: IconTaskResult[] };
  clear_folder_icon: { args: { folderPath: string }; result: string };
  can_restore_folder_icon: { args: { folderPath: string }; result: boolean };
  restore_last_folder_icon: { args: { folderPath: string }; result: string };
  restore_ready_icons: { args: { tasks: RestoreIconTask[] }; result: IconTaskResult[] };
  test_bg_removal_connection: { args: { config: BackgroundRemovalConfig }; result: { status: string; message: string } };
  remove_background_for_image: { args: { imagePath: string; config: BackgroundRemovalConfig }; result: string };
}

export type HostCommand = keyof HostCommandMap;

export function isDesktopApp(): boolean {
  return hasHostBridge();
}

export async function invokeCommand<C extends HostCommand>(
  command: C,
  args?: HostCommandMap[C]["args"],
): Promise<HostCommandMap[C]["result"] | null> {
  try {
    return (await callHost(command, (args ?? {}) as Record<string, unknown>)) as HostCommandMap[C]["result"];
  } catch (error) {
    console.warn(`host command ${command} failed`, error);
    return null;
  }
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

export const pickDirectory = () => invokeCommand("pick_directory");
export const pickDirectories = () => invokeCommand("pick_directories");
export const pickFiles = () => invokeCommand("pick_files");

export async function inspectPaths(paths: string[]): Promise<PathInfo[]> {
  const result = await invokeCommand("inspect_paths", { paths });
  return result?.items ?? [];
}

export async function listDirectoryEntries(path: string): Promise<PathBatchResult<DirectoryEntry>> {
  const result = await invokeCommand("list_directory_entries", { path });
  return (
    result ?? {
      ok: false,
      items: [],
      ignored_count: 0,
      error_code: "HOST_COMMAND_FAILED",
      message: "无法读取桌面端目录列表。",
    }
  );
}

export async function openDirectory(path: string): Promise<void> {
  await invokeCommand("open_directory", { path });
}

export async function saveFileAs(sourcePath: string, filename: string): Promise<boolean> {
  return (await invokeCommand("save_file_as", { sourcePath, filename })) ?? false;
}

export async function openUrl(url: string): Promise<void> {
  await invokeCommand("open_url", { url });
}
