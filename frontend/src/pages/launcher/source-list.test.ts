import { describe, expect, it } from "vitest";
import type { DirectoryEntry, PathBatchResult, PathInfo } from "../../lib/host-commands";
import {
  buildRows,
  folderKey,
  foldersFromDrop,
  mergeSources,
  newGroupId,
  orderSources,
  planImport,
  pruneGroups,
  sourceKey,
  sourcesFromDrop,
  type ImportGroup,
  type LauncherSource,
} from "./source-list";

const dir = (path: string, mode: "atomic" | "contents" = "atomic"): LauncherSource => ({
  source_type: "directory",
  path,
  directory_mode: mode,
});
const file = (path: string): LauncherSource => ({ source_type: "file", path });
const listing = (
  items: Pick<DirectoryEntry, "path" | "is_dir" | "is_file">[],
  ignored = 0,
): PathBatchResult<DirectoryEntry> => ({
  ok: true,
  items,
  ignored_count: ignored,
  error_code: null,
  message: null,
});
const entryDir = (path: string) => ({ path, is_dir: true, is_file: false });
const entryFile = (path: string) => ({ path, is_dir: false, is_file: true });
const info = (path: string, kind: "dir" | "file" | "missing"): PathInfo => ({
  path,
  is_dir: kind === "dir",
  is_file: kind === "file",
  error_code: kind === "missing" ? "NOT_FOUND" : null,
  message: null,
});

describe("source keys", () => {
  it.each([
    ["D:\\Work\\", "d:/work"],
    ["  d://work//  ", "d:/work"],
    ["C:\\", "c:/"],
    ["c:/", "c:/"],
    ["/", "/"],
    ["/home/Me//下载/", "/home/me/下载"],
  ])("%j -> %j", (path, key) => expect(folderKey(path)).toBe(key));

  it("a file and a folder with one path are two sources", () => {
    expect(sourceKey(file("/a/x"))).not.toBe(sourceKey(dir("/a/x")));
  });
});

describe("merging", () => {
  it("keeps the last of the same source at the end, trims, drops blanks and unknown types, and reads modes", () => {
    const merged = mergeSources([
      dir("D:\\Work\\"),
      file(" /a/b.txt "),
      { source_type: "directory", path: "/c", directory_mode: "whatever" },
      { source_type: "link", path: "/l" },
      { source_type: "file", path: "   " },
      null,
      dir("d:/work", "contents"),
    ]);
    expect(merged).toEqual([file("/a/b.txt"), dir("/c", "contents"), dir("d:/work", "contents")]);
  });

  it("pruning drops keys that left the list and groups left empty", () => {
    const groups: ImportGroup[] = [
      { group_id: "g1", source_path: "/a", item_keys: ["file:/a/1", "file:/a/2"], expanded: false },
      { group_id: "g2", source_path: "/b", item_keys: ["file:/b/1"], expanded: true },
    ];
    expect(pruneGroups(groups, [file("/a/2")])).toEqual([{ ...groups[0], item_keys: ["file:/a/2"] }]);
  });
});

describe("order and rows", () => {
  it("puts folders first and compares names in Chinese collation (pinyin, Han before Latin) with numbers as numbers", () => {
    const ordered = orderSources([
      file("/x/第10章.pdf"),
      file("/x/第2章.pdf"),
      dir("/x/照片"),
      file("/x/Alpha.txt"),
      dir("/x/报告"),
      file("/x/alpha2.txt"),
    ]);
    expect(ordered.map((s) => s.path)).toEqual([
      "/x/报告",
      "/x/照片",
      "/x/第2章.pdf",
      "/x/第10章.pdf",
      "/x/Alpha.txt",
      "/x/alpha2.txt",
    ]);
  });

  it("shows a collapsed group as its header at its first member's place and an open one with its members", () => {
    const sources = [dir("/a"), file("/g/b.txt"), file("/z.txt"), file("/g/a.txt")];
    const group: ImportGroup = {
      group_id: "g",
      source_path: "/g",
      item_keys: ["file:/g/a.txt", "file:/g/b.txt"],
      expanded: false,
    };
    expect(buildRows(sources, [group]).map((row) => `${row.kind}:${row.key}`)).toEqual([
      "source:directory:/a",
      "group-header:g",
      "source:file:/z.txt",
    ]);
    const open = buildRows(sources, [{ ...group, expanded: true }]);
    expect(open.map((row) => row.kind)).toEqual(["source", "group-header", "group-source", "group-source", "source"]);
    const members = open.filter((row) => row.kind === "group-source");
    expect(members.map((row) => row.kind === "group-source" && [row.source.path, row.first, row.last])).toEqual([
      ["/g/a.txt", true, false],
      ["/g/b.txt", false, true],
    ]);
    expect(open[1].kind === "group-header" && open[1].count).toBe(2);
  });

  it("group ids carry the time and six base-36 characters", () => {
    expect(newGroupId(1700000000000, () => 0.5)).toBe("import-group:1700000000000:iiiiii");
  });
});

describe("importing a folder's entries", () => {
  const start = { sources: [file("/keep.txt"), dir("/w/photos"), file("/w/z.txt")], groups: [] as ImportGroup[] };
  const photos = listing([
    entryDir("/w/photos/2023"),
    entryFile("/w/photos/a.jpg"),
    { path: "/w/photos/sock", is_dir: false, is_file: false },
  ]);

  it("puts the entries where the replaced folder stood, in one collapsed group", () => {
    const outcome = planImport(start, "/w/photos", photos, "/w/photos/", "g1");
    expect(outcome.kind).toBe("imported");
    if (outcome.kind !== "imported") return;
    expect(outcome.state.sources).toEqual([
      file("/keep.txt"),
      dir("/w/photos/2023"),
      file("/w/photos/a.jpg"),
      file("/w/z.txt"),
    ]);
    expect(outcome.state.groups).toEqual([
      {
        group_id: "g1",
        source_path: "/w/photos",
        item_keys: ["directory:/w/photos/2023", "file:/w/photos/a.jpg"],
        expanded: false,
      },
    ]);
    expect(outcome.text).toBe("已导入“/w/photos”下的 2 个顶层项目。");

    // Again: nothing new, and it says how many were skipped.
    expect(planImport(outcome.state, "/w/photos", photos, null, "g2")).toEqual({
      kind: "info",
      text: "已跳过 2 个已在列表中的项目。",
    });
  });

  it("without a folder to replace, adds at the end and reports skipped and ignored entries", () => {
    const outcome = planImport(start, "/w", listing([entryDir("/w/photos"), entryFile("/w/new.txt")], 3), null, "g");
    expect(outcome.kind === "imported" && outcome.state.sources.map((s) => s.path)).toEqual([
      "/keep.txt",
      "/w/photos",
      "/w/z.txt",
      "/w/new.txt",
    ]);
    expect(outcome.kind === "imported" && outcome.text).toBe(
      "已导入“/w”下的 1 个顶层项目，已跳过 1 个重复项，另有 3 个条目因权限或读取失败被忽略。",
    );
  });

  it.each([
    [
      "a folder the host cannot read: the page's text, not the host's",
      {
        ...listing([]),
        ok: false,
        error_code: "NOT_FOUND",
        message: "failed to read directory /w: No such file or directory (os error 2)",
      },
      { kind: "error", text: "现在还不能读取这个文件夹的内容，请检查权限或路径是否存在。" },
    ],
    [
      "no host to ask",
      { ...listing([]), ok: false, error_code: "HOST_COMMAND_FAILED", message: "无法读取桌面端目录列表。" },
      { kind: "error", text: "无法读取桌面端目录列表。" },
    ],
    [
      "a failed listing without one",
      { ...listing([]), ok: false },
      { kind: "error", text: "现在还不能读取这个文件夹的内容，请检查权限或路径是否存在。" },
    ],
    ["an empty folder", listing([]), { kind: "info", text: "这个文件夹下没有可导入的顶层项目。" }],
  ] as const)("%s", (_name, result, expected) => {
    expect(planImport(start, "/w", result, null, "g")).toEqual(expected);
  });
});

describe("drops", () => {
  it("takes what the host says, else guesses by the name", () => {
    expect(
      sourcesFromDrop(
        ["/a/photos", "/a/notes.txt", "/gone"],
        [info("/a/photos", "dir"), info("/a/notes.txt", "file"), info("/gone", "missing")],
      ),
    ).toEqual([dir("/a/photos"), file("/a/notes.txt")]);
    expect(sourcesFromDrop([" C:\\a\\notes.txt ", "C:\\a\\photos", "C:\\a\\.hidden.", ""], [])).toEqual([
      file("C:\\a\\notes.txt"),
      dir("C:\\a\\photos"),
      dir("C:\\a\\.hidden."),
    ]);
  });

  it("keeps only folders for the target zone, one per folder in any letter case", () => {
    expect(foldersFromDrop(["/m/a.txt", "/m/B"], [info("/m/a.txt", "file"), info("/m/B", "dir")])).toEqual(["/m/B"]);
    expect(foldersFromDrop(["/m/a.txt", "/m/b.pdf"], [info("/m/a.txt", "file"), info("/m/b.pdf", "file")])).toEqual([]);
    expect(foldersFromDrop(["D:\\Music", "d:/music/", "D:\\x.mp3"], [])).toEqual(["d:/music/"]);
  });
});
