import { describe, expect, test } from "vitest";
import type { RuleDraftItem, TargetProfile } from "../../lib/api-types";
import {
  bufferKey,
  chooseSelectedId,
  collectDroppedPaths,
  dedupeLaterWins,
  directoriesForSave,
  effectiveCompleteness,
  isDirty,
  mergeDrafts,
  newDirectories,
  withoutExtension,
} from "./rules-model";

const dir = (path: string, description = "", extra = {}) => ({
  path,
  label: null,
  description,
  extensions: null,
  name_patterns: null,
  ...extra,
});
const profile = (id: string, directories = [dir("D:\\Work", "办公"), dir("D:\\Pics")]): TargetProfile => ({
  profile_id: id,
  name: "常用",
  directories,
  created_at: "",
  updated_at: "",
});

describe("profiles", () => {
  test("selection: stored, then default, then first", () => {
    const list = [profile("a"), profile("b")];
    expect(chooseSelectedId(list, "b", "a")).toBe("b");
    expect(chooseSelectedId(list, "gone", "b")).toBe("b");
    expect(chooseSelectedId(list, null, "gone")).toBe("a");
    expect(chooseSelectedId([], "a", "a")).toBe("");
  });

  test("completeness and dirtiness follow the edit buffer", () => {
    const p = profile("a", [dir("/a", "x"), dir("/b", "y"), dir("/c", "z"), dir("/d", "  ")]);
    expect(effectiveCompleteness(p, {})).toEqual({ filled: 3, total: 4, complete: false });
    const buffer = { [bufferKey("a", "/d")]: "图片" };
    expect(effectiveCompleteness(p, buffer).complete).toBe(true);
    expect(isDirty(p, buffer, null)).toBe(true);
    expect(isDirty(p, { [bufferKey("a", "/a")]: "x" }, null)).toBe(false);
    expect(isDirty(p, {}, " 常用 ")).toBe(false);
    expect(isDirty(p, {}, "新名字")).toBe(true);
    expect(isDirty(p, { [bufferKey("other", "/a")]: "changed" }, null)).toBe(false);
  });

  test("a save sends every key as received, only the trimmed description replaced", () => {
    const p = profile("a", [dir("/a", "old", { extensions: [".pdf"], name_patterns: ["*报表*"] }), dir("/b")]);
    const sent = directoriesForSave(p, { [bufferKey("a", "/a")]: "  new  " });
    expect(sent[0]).toEqual({
      path: "/a",
      label: null,
      description: "new",
      extensions: [".pdf"],
      name_patterns: ["*报表*"],
    });
    expect(directoriesForSave(p, {}, "/a").map((d) => d.path)).toEqual(["/b"]);
  });
});

describe("new directories", () => {
  test.each([
    [["D:\\Work\\"], []],
    [["d:\\work", "D:/Docs/", "d:/docs", ""], ["D:/Docs"]],
    [["/home/me/Music/"], ["/home/me/Music"]],
  ])("%j", (paths, added) => {
    expect(newDirectories([dir("d:\\work")], paths).map((d) => d.path)).toEqual(added);
  });
});

describe("drafts", () => {
  const draft = (path: string, text: string | null): RuleDraftItem => ({
    path,
    label: "",
    current_description: "",
    draft_description: text,
    basis: null,
    overlap_paths: [],
    overlap_note: "",
    total_entries: 0,
    readable: true,
  });

  test("only drafts with text are kept, and drafts of other directories stay", () => {
    const held = mergeDrafts({}, [draft("/a", "文档"), draft("/b", null), draft("/c", "  ")]);
    expect(Object.keys(held)).toEqual(["/a"]);
    expect(Object.keys(mergeDrafts(held, [draft("/d", "图片")]))).toEqual(["/a", "/d"]);
    expect(mergeDrafts(held, [draft("/a", null)])["/a"].draft_description).toBe("文档");
  });
});

describe("dropped paths", () => {
  test("text and URI lines become paths; comments and duplicates go", () => {
    const paths = collectDroppedPaths(
      [undefined, "/home/me/A"],
      ["/home/me/a\n# comment\n\n", "file:///home/me/My%20Docs\r\nfile:///C:/Users/me/Desk"],
    );
    expect(paths).toEqual(["/home/me/A", "/home/me/My Docs", "C:/Users/me/Desk"]);
  });

  test("folders are guessed by the missing extension; a later spelling wins at the first place", () => {
    expect(withoutExtension(["/a/report.pdf", "/a/Folder", "/a/v1.2/x", "/a/.git"])).toEqual([
      "/a/Folder",
      "/a/v1.2/x",
    ]);
    expect(dedupeLaterWins(["/A", "/b", "/a"])).toEqual(["/a", "/b"]);
  });
});
