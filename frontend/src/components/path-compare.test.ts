import { describe, expect, test } from "vitest";
import { verificationMatches } from "./Dialog";
import { comparePaths, formatRoot, isReviewTarget } from "./path-compare";
import { rollbackSummary } from "./RollbackDialog";

describe("path comparison", () => {
  test("shared folders form the root; each side keeps its own folders; the name is the target's", () => {
    const parts = comparePaths("D:\\Data\\Inbox\\a.pdf", "d:/data/Docs/2026/a (2).pdf");
    expect(parts).toMatchObject({
      root: "D:/Data/",
      sourceFolders: ["Inbox"],
      targetFolders: ["Docs", "2026"],
      name: "a (2).pdf",
    });
  });

  test("a Linux path keeps its leading slash", () => {
    expect(comparePaths("/home/me/in/a.txt", "/home/me/Review/a.txt")).toMatchObject({
      root: "/home/me/",
      sourceFolders: ["in"],
      targetFolders: ["Review"],
      isReview: true,
      reviewFolderIndex: 0,
    });
  });

  test("the last part is never shared, even when the names agree", () => {
    expect(comparePaths("/a/x", "/a/x")).toMatchObject({
      root: "/a/",
      sourceFolders: [],
      targetFolders: [],
      name: "x",
    });
  });

  test.each([
    [["a", "b"], true, "a/b/"],
    [["a", "b", "c"], true, "a/b/c/"],
    [["a", "b", "c", "d"], true, "a/.../c/d/"],
    [["a", "b", "c", "d"], false, "a/b/c/d/"],
    [["a", "b", "c", "d", "e"], false, "a/.../d/e/"],
    [[], false, ""],
  ])("root %j (compact %s)", (parts, compact, shown) => expect(formatRoot(parts, compact)).toBe(shown));

  test.each([
    ["Docs/a.pdf", null, false, false],
    ["REVIEW/a.pdf", null, false, true],
    ["Docs\\review\\a.pdf", null, false, true],
    ["Docs/a.pdf", "review", false, true],
    ["Docs/a.pdf", "directory", true, true],
    ["Docs/reviewed/a.pdf", null, false, false],
  ])("review target %j (%s, %s)", (target, kind, flag, review) =>
    expect(isReviewTarget(target, kind, flag)).toBe(review),
  );

  test("under the review flag without a review folder, the last folder is marked", () => {
    expect(comparePaths("/in/a", "/out/Pending/a", { isReview: true }).reviewFolderIndex).toBe(1);
  });

  test("an undo out of the review area marks the source's folder, and each side keeps its own name", () => {
    const parts = comparePaths("/w/Review/a (2).pdf", "/w/in/a.pdf", {
      isReview: true,
      targetKind: "review",
      reviewSide: "source",
    });
    expect(parts).toMatchObject({
      root: "/w/",
      sourceFolders: ["Review"],
      targetFolders: ["in"],
      name: "a.pdf",
      sourceName: "a (2).pdf",
    });
    expect(parts).toMatchObject({ isReview: true, reviewFolderIndex: 0 });
    // The original folder is never shown as the review area, even under the flag.
    expect(comparePaths("/w/Sorted/a", "/w/in/a", { isReview: true, reviewSide: "source" }).reviewFolderIndex).toBe(0);
  });
});

describe("dialog rules", () => {
  test.each([
    ["", undefined, true],
    [" yes ", "YES", true],
    ["YES", "YES", true],
    ["ye", "YES", false],
    ["", "YES", false],
  ])("verification %j against %s", (typed, word, ok) => expect(verificationMatches(typed, word)).toBe(ok));

  test("a rollback check with 4 actions and 1 skip restores 3", () => {
    const action = { type: "MOVE" } as never;
    expect(rollbackSummary({ actions: [action, action, action, action], item_skips: [{} as never] })).toEqual({
      moves: 4,
      folders: 0,
      restorable: 3,
      skipped: 1,
    });
    expect(rollbackSummary({ actions: [], item_skips: [{} as never] })).toMatchObject({ restorable: 0, skipped: 1 });
  });

  test("the folders a rollback removes are no items to restore", () => {
    const move = { type: "MOVE" } as never;
    const folder = { type: "RMDIR" } as never;
    // three moved items back, two folders removed, one of them still holding something
    const skips = [{ action_type: "RMDIR" } as never];
    expect(rollbackSummary({ actions: [move, move, move, folder, folder], item_skips: skips })).toEqual({
      moves: 3,
      folders: 2,
      restorable: 3,
      skipped: 0,
    });
  });
});
