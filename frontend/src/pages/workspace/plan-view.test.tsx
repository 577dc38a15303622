// @vitest-environment jsdom
// The plan view over a plan of many items: the workspace renders it again on
// every keystroke in the composer and every tick of the planner's clock, and
// none of that may rebuild the tree.

import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import * as model from "./plan-model";
import { PlanView, type PlanViewProps } from "./PlanView";

vi.mock("./plan-model", async (importOriginal) => {
  const real = await importOriginal<typeof import("./plan-model")>();
  return { ...real, buildAfterTree: vi.fn(real.buildAfterTree) };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.clearAllMocks());

it("builds the tree once while the page around it renders again with the same plan", async () => {
  const items = Array.from({ length: 500 }, (_, i) => ({
    item_id: `F${i}`,
    display_name: `f${i}.txt`,
    source_relpath: `f${i}.txt`,
    entry_type: "file",
    suggested_purpose: "",
    content_summary: "",
    reason: "",
    confidence: null,
    target_slot_id: "D1",
    mapping_status: "assigned",
    status: "planned",
    user_overridden: false,
    original_target_slot_id: null,
    original_status: null,
    overridden_at: null,
    can_restore_ai_suggestion: false,
  }));
  const base = model.indexPlan({ items, target_slots: [{ slot_id: "D1", relpath: "Docs" }] } as never, false);
  // The workspace's store hands the same set until the user keeps items.
  const accepted = new Set<string>();
  const props = (): PlanViewProps => ({
    base,
    stage: "planning",
    busy: false,
    syncing: false,
    preservingPreviousPlan: false,
    runKey: null,
    readonly: false,
    // What the workspace passes when no check has run and no tree came: nothing, fresh callbacks.
    precheck: null,
    sourceEntries: undefined,
    incrementalSelection: null,
    onPrecheck: () => {},
    onApplyConflicts: () => {},
    onUpdateItem: () => Promise.resolve(),
    onRestoreAi: () => {},
    accepted,
    onAccepted: () => {},
  });
  const root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => root.render(createElement(PlanView, props())));
  for (let i = 0; i < 3; i++) await act(async () => root.render(createElement(PlanView, props())));
  expect(model.buildAfterTree).toHaveBeenCalledTimes(1);
  expect(document.querySelector('[data-testid="plan-count"]')?.textContent).toBe("500 / 500");
  await act(async () => root.unmount());
});
