import { describe, expect, it } from "vitest";
import { defaultStrategySelection } from "../../lib/strategy-catalog";
import { draftOpensWizard, emptyDraft, parseDraft, serializeDraft } from "./launcher-draft";

const stored = (value: object) => JSON.stringify({ version: 1, ...value });

describe("the launcher draft", () => {
  it.each([
    ["nothing stored", null],
    ["text that does not parse", "{not json"],
    ["another version", JSON.stringify({ version: 2, step: 3, sources: [{ source_type: "file", path: "/a" }] })],
    ["a list", "[]"],
  ])("%s counts as no draft", (_name, raw) => {
    expect(parseDraft(raw)).toBeNull();
    expect(draftOpensWizard(parseDraft(raw))).toBe(false);
  });

  it("step 3 without sources opens the wizard at step 3; other steps restore as 1", () => {
    const draft = parseDraft(stored({ step: 3 }));
    expect(draft?.step).toBe(3);
    expect(draftOpensWizard(draft)).toBe(true);
    expect(parseDraft(stored({ step: 7 }))?.step).toBe(1);
    expect(draftOpensWizard(parseDraft(stored({ step: "2" })))).toBe(false);
  });

  it("normalises what it restores and leaves the open questions to the settings", () => {
    const draft = parseDraft(
      stored({
        sources: [
          { source_type: "directory", path: "D:\\Work\\", directory_mode: "atomic" },
          { source_type: "file", path: "/a.txt" },
          { source_type: "directory", path: "d:/work" },
        ],
        sourceImportGroups: [
          { group_id: "g1", source_path: "/x", item_keys: ["file:/a.txt", "file:/gone"], expanded: "yes" },
          { group_id: "g2", source_path: "/y", item_keys: ["file:/gone"] },
        ],
        sourceDraftType: "link",
        manualTargetDirectories: [{ path: "/T/A" }, { path: "  " }, { path: "/t/a/", label: "甲" }],
        showManualInput: 1,
      }),
    );
    expect(draft).toMatchObject({
      step: 1,
      strategy: null,
      reviewFollowsNewRoot: null,
      sourceDraftType: "directory",
      showManualInput: false,
      newDirectoryRoot: "",
      sources: [
        { source_type: "file", path: "/a.txt" },
        { source_type: "directory", path: "d:/work", directory_mode: "contents" },
      ],
      sourceImportGroups: [{ group_id: "g1", source_path: "/x", item_keys: ["file:/a.txt"], expanded: false }],
      manualTargetDirectories: [{ path: "/t/a/", label: "甲", description: "" }],
    });
  });

  it("what it writes reads back the same, with groups pruned to the sources", () => {
    const form = {
      ...emptyDraft(),
      step: 2 as const,
      strategy: { ...defaultStrategySelection(), note: "按学期" },
      reviewFollowsNewRoot: false,
      sources: [{ source_type: "file" as const, path: "/a.txt" }],
      sourceImportGroups: [
        { group_id: "g", source_path: "/", item_keys: ["file:/a.txt", "file:/b.txt"], expanded: true },
      ],
      manualTargetDirectories: [{ path: "/t", label: "", description: "收" }],
      selectedTargetProfileId: "p1",
    };
    const text = serializeDraft(form);
    expect(JSON.parse(text).version).toBe(1);
    expect(parseDraft(text)).toEqual({
      ...form,
      sourceImportGroups: [{ ...form.sourceImportGroups[0], item_keys: ["file:/a.txt"] }],
    });
  });
});
