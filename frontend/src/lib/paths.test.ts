import { describe, expect, it } from "vitest";
import { commonSourceRoot, displayNameOfPath, normalizeDisplayPath, type SourceLike } from "./paths";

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
