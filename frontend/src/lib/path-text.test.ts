import { describe, expect, it } from "vitest";
import {
  commonSourceRoot,
  displayNameOfPath,
  escapesRoot,
  hasDriveLetter,
  isAbsolutePath,
  isInsideFolder,
  joinPath,
  lastPathPart,
  normalizeDisplayPath,
  normalizePath,
  parentFolder,
  parentPath,
  pathKey,
  pathParts,
  relativePath,
  sharedLeadingParts,
  sourceFolderName,
  sourceRowPath,
  sourcePathOf,
  splitAtSeparators,
  toSlashes,
  withoutOneTrailingSeparator,
  withoutTrailingSeparators,
  type SourceLike,
} from "./path-text";

const origins2 = [
  { alias: "notes.md", path: "/w/Desktop/notes.md" },
  { alias: "notes.md_2", path: "/w/Phone/notes.md" },
];
describe("parts of a path", () => {
  // path, parts, last part, parent (the text before the last separator)
  it.each<[string, string[], string, string]>([
    ["", [], "", ""],
    ["/", [], "", ""],
    ["/home/me/报告.pdf", ["home", "me", "报告.pdf"], "报告.pdf", "/home/me"],
    ["/home/me/docs/", ["home", "me", "docs"], "docs", "/home/me/docs"],
    ["/x.txt", ["x.txt"], "x.txt", ""],
    ["a/b", ["a", "b"], "b", "a"],
    ["a", ["a"], "a", ""],
    ["C:\\Users\\me\\a.txt", ["C:", "Users", "me", "a.txt"], "a.txt", "C:\\Users\\me"],
    ["C:\\", ["C:"], "C:", "C:"],
    ["C:/mixed\\seps/x", ["C:", "mixed", "seps", "x"], "x", "C:/mixed\\seps"],
    ["\\\\srv\\share\\docs", ["srv", "share", "docs"], "docs", "\\\\srv\\share"],
    ["a//b", ["a", "b"], "b", "a/"],
  ])("%j", (path, parts, last, parent) => {
    expect(pathParts(path)).toEqual(parts);
    expect(lastPathPart(path)).toBe(last);
    expect(parentPath(path)).toBe(parent);
  });

  it("keeps empty parts where asked, and takes null as empty", () => {
    expect(splitAtSeparators("/a\\/b/")).toEqual(["", "a", "", "b", ""]);
    expect(pathParts(null)).toEqual([]);
    expect(lastPathPart(undefined)).toBe("");
  });
});

describe("the folder a path lies in", () => {
  it.each([
    ["/data/docs/a.txt", "/data/docs"],
    ["/a.txt", "/"],
    ["/", "/"],
    ["C:/Work/a.txt", "C:/Work"],
    ["C:/a.txt", "C:/"],
    ["C:/", "C:/"],
    ["\\\\srv\\share\\docs\\a.txt", "\\\\srv\\share\\docs"],
    ["\\\\srv\\share", "\\\\srv\\share"],
    ["a.txt", "a.txt"],
  ])("%j -> %j", (path, folder) => expect(parentFolder(path)).toBe(folder));
});

describe("separators", () => {
  // path, slashed, every trailing separator removed, one removed
  it.each([
    ["", "", "", ""],
    ["/", "/", "", ""],
    ["C:\\", "C:/", "C:", "C:"],
    ["D:\\Data\\\\", "D:/Data//", "D:\\Data", "D:\\Data\\"],
    ["/home/me//", "/home/me//", "/home/me", "/home/me/"],
    ["\\\\srv\\share\\", "//srv/share/", "\\\\srv\\share", "\\\\srv\\share"],
  ])("%j", (path, slashed, stripped, once) => {
    expect(toSlashes(path)).toBe(slashed);
    expect(withoutTrailingSeparators(path)).toBe(stripped);
    expect(withoutOneTrailingSeparator(path)).toBe(once);
  });

  it.each([
    ["/data", "a/b", "/data/a/b"],
    ["/data/", "/a", "/data/a"],
    ["C:\\Work\\\\", "\\Docs", "C:\\Work/Docs"],
    ["/data", "", "/data"],
    ["/data", "//", "/data"],
    ["/", "a", "/a"],
    ["", "a", "/a"],
  ])("joinPath(%j, %j) = %j", (base, rel, joined) => expect(joinPath(base, rel)).toBe(joined));

  it.each([
    ["C:", true, true],
    ["C:\\x", true, true],
    ["c:/x", true, true],
    ["C:x", false, true],
    ["/home", false, true],
    ["\\\\srv\\share", false, true],
    ["  /home", false, true],
    ["docs/a", false, false],
    ["", false, false],
  ])("%j: drive %s, absolute %s", (path, drive, absolute) => {
    expect(hasDriveLetter(path)).toBe(drive);
    expect(isAbsolutePath(path)).toBe(absolute);
  });
});

describe("normalised relative paths", () => {
  it.each([
    ["Docs/a.txt", "Docs/a.txt"],
    ["a", "a"],
    ["", ""],
    ["  Docs\\sub//a.txt ", "Docs/sub/a.txt"],
    ["/Docs/", "Docs"],
    ["Docs/ ", "Docs"],
    ["\tDocs", "Docs"],
    ["a /b", "a /b"],
    ["///", ""],
  ])("%j", (path, normal) => expect(normalizePath(path)).toBe(normal));

  it("gives empty text for what is no text", () => {
    expect(normalizePath(null)).toBe("");
    expect(normalizePath(42)).toBe("");
  });

  it.each([
    ["a/../b", false],
    ["../a", true],
    ["a/../../b", true],
    ["a\\..\\..", true],
    ["./a/./b", false],
    ["", false],
  ])("escapesRoot(%j) = %s", (path, escapes) => expect(escapesRoot(path)).toBe(escapes));
});

describe("comparing paths", () => {
  it.each([
    ["C:\\Users\\Me\\", "c:/users/me"],
    ["/home/Me/docs", "/home/me/docs"],
    ["/", ""],
    ["\\\\Srv\\Share", "//srv/share"],
    ["", ""],
  ])("pathKey(%j) = %j", (path, key) => expect(pathKey(path)).toBe(key));

  it.each<[string, string, string | null]>([
    ["C:\\Work\\A\\x.txt", "c:/work", "A/x.txt"],
    ["C:/Work/", "C:\\work\\", ""],
    ["/data/ab", "/data/a", null],
    ["/data/a/b", "/data/a", "b"],
    ["/elsewhere", "/data", null],
    ["/data/a", "", "/data/a"],
    ["\\\\srv\\share\\a", "\\\\SRV\\share", "a"],
  ])("relativePath(%j, %j) = %j", (path, base, rel) => expect(relativePath(path, base)).toBe(rel));

  // Two files named notes.md, a contents folder docs and a second docs.
  const origins = [
    { alias: "notes.md", path: "/w/Desktop/notes.md" },
    { alias: "notes.md_2", path: "/w/Phone/notes.md" },
    { alias: "docs", path: "C:/p/docs" },
    { alias: "docs_2", path: "C:/q/docs/" },
  ];
  it.each<[string, typeof origins, string]>([
    ["notes.md_2", origins, "/w/Phone/notes.md"],
    ["notes.md", origins, "/w/Desktop/notes.md"],
    ["docs_2/sub/y.txt", origins, "C:/q/docs/sub/y.txt"],
    ["docs\\x.txt", origins, "C:/p/docs/x.txt"],
    // no alias: the path as the plan has it
    ["other/a.txt", origins, "other/a.txt"],
    ["a/b.txt", [], "a/b.txt"],
  ])("sourcePathOf(%j) = %j", (relpath, given, path) => expect(sourcePathOf(relpath, given)).toBe(path));

  it.each<[string, { alias: string; path: string }[], string]>([
    // one folder by its contents: the folder below it, none for an item right in it
    ["a/b.txt", [], "a"],
    ["b.txt", [], ""],
    // the files of one folder, each a source: they all come from that folder, so none is named
    [
      "租房合同.pdf",
      [
        { alias: "租房合同.pdf", path: "/home/u/下载/租房合同.pdf" },
        { alias: "作品集.pdf", path: "/home/u/下载/作品集.pdf" },
      ],
      "",
    ],
    // files of two folders: each is named by its own folder, the second notes.md too
    ["notes.md_2", origins2, "Phone"],
    ["notes.md", origins2, "Desktop"],
    // a folder among the sources: the folder an item lies in below it
    ["Desktop_2/sub/x.txt", [...origins2, { alias: "Desktop_2", path: "/w/Desktop" }], "sub"],
  ])("sourceFolderName(%j) = %j", (relpath, given, name) => expect(sourceFolderName(relpath, given)).toBe(name));

  it.each<[string, { alias: string; path: string }[], string]>([
    ["a/b.txt", [], "a/b.txt"],
    ["notes.md_2", origins2, "Phone/notes.md"],
    ["notes.md", origins2, "Desktop/notes.md"],
    ["租房合同.pdf", [{ alias: "租房合同.pdf", path: "/home/u/下载/租房合同.pdf" }], "租房合同.pdf"],
    // sources that share no folder: the whole path
    [
      "a.txt",
      [
        { alias: "a.txt", path: "/x/a.txt" },
        { alias: "b.txt", path: "D:/b.txt" },
      ],
      "/x/a.txt",
    ],
  ])("sourceRowPath(%j) = %j", (relpath, given, path) => expect(sourceRowPath(relpath, given)).toBe(path));

  it.each([
    ["docs/a", "Docs", true],
    ["docs", "docs", false],
    ["docsx/a", "docs", false],
    ["docs/a", "", false],
  ])("isInsideFolder(%j, %j) = %s", (path, folder, inside) => expect(isInsideFolder(path, folder)).toBe(inside));

  it.each<[string[][], number]>([
    [[], 0],
    [[["a", "b"]], 2],
    [
      [
        ["C:", "Work", "a"],
        ["c:", "work", "b"],
      ],
      2,
    ],
    [
      [
        ["a", "b"],
        ["x", "b"],
      ],
      0,
    ],
    [
      [
        ["a", "b", "c"],
        ["a", "b"],
        ["a", "b", "d"],
      ],
      2,
    ],
  ])("sharedLeadingParts(%j) = %d", (lists, length) => expect(sharedLeadingParts(lists)).toBe(length));
});

describe("normalizeDisplayPath", () => {
  it.each([
    ["", ""],
    ["   ", ""],
    ["  C:\\Users\\me\\Downloads\\  ", "C:/Users/me/Downloads"],
    ["C:", "C:/"],
    ["C:\\", "C:/"],
    ["\\\\server\\share\\docs\\", "\\\\server\\share\\docs"],
    ["\\\\\\server//share", "\\\\server\\share"],
    ["\\\\server", "\\\\server"],
    ["/home/me/docs/", "/home/me/docs"],
    ["/", "/"],
  ])("%j -> %j", (input, expected) => {
    expect(normalizeDisplayPath(input)).toBe(expected);
  });
});

describe("displayNameOfPath", () => {
  it.each([
    ["", "兜底", "兜底"],
    ["C%3A%5CUsers%5Cme%5C%E4%B8%8B%E8%BD%BD", "", "下载"],
    ["c:/", "", "C:\\"],
    ["d:", "", "D:\\"],
    ["\\\\", "", "/"],
    ["D:\\Data\\Photos\\", "", "Photos"],
    ["/home/me/报告", "", "报告"],
    ["100%done", "", "100%done"],
  ])("%j", (input, fallback, expected) => {
    expect(displayNameOfPath(input, fallback)).toBe(expected);
  });
});

describe("commonSourceRoot", () => {
  const file = (path: string): SourceLike => ({ source_type: "file", path });
  const folder = (path: string, directory_mode = "contents"): SourceLike => ({
    source_type: "directory",
    path,
    directory_mode,
  });

  it.each<[string, SourceLike[], string]>([
    ["no sources", [], ""],
    ["blank paths are skipped", [file("  ")], ""],
    ["two files in one folder", [file("C:\\Downloads\\a.pdf"), file("C:\\Downloads\\b.pdf")], "C:/Downloads"],
    ["a file and a contents folder beside its folder", [file("C:\\Work\\A\\x.txt"), folder("C:\\Work\\B")], "C:/Work"],
    ["an atomic folder counts by its parent", [folder("C:\\Work\\B", "atomic")], "C:/Work"],
    ["a contents folder counts itself", [folder("C:\\Work\\B")], "C:/Work/B"],
    ["two drives share nothing", [file("C:\\a\\x.txt"), file("D:\\a\\y.txt")], ""],
    ["a shared drive only", [file("C:\\a\\x.txt"), file("c:\\b\\y.txt")], "C:/"],
    ["a file at a drive root", [file("C:\\x.txt")], "C:/"],
    [
      "case-insensitive, written as the first",
      [folder("C:\\Work\\Docs"), folder("c:\\work\\docs\\sub")],
      "C:/Work/Docs",
    ],
    ["network folders", [folder("\\\\srv\\share\\a"), folder("\\\\srv\\share\\b")], "\\\\srv\\share"],
    ["a network file at the share root", [file("\\\\srv\\share")], "\\\\srv\\share"],
    ["network folders on different servers", [folder("\\\\srv\\share"), folder("\\\\other\\share")], ""],
    ["POSIX folders keep the leading slash", [file("/home/me/a/x.txt"), folder("/home/me/b")], "/home/me"],
    ["POSIX folders with nothing shared", [folder("/home/me"), folder("/tmp/x")], ""],
  ])("%s", (_name, sources, expected) => {
    expect(commonSourceRoot(sources)).toBe(expected);
  });
});
