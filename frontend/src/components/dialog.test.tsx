// @vitest-environment jsdom
// The page's dialog in a real DOM: how it is named, how it closes (Escape,
// the backdrop, never while busy), where focus goes, and the typed word.

import { act, createElement, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmDialog, Dialog, TypedConfirmDialog } from "./Dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let trigger: HTMLButtonElement;

beforeEach(() => {
  trigger = document.body.appendChild(document.createElement("button"));
  trigger.focus();
  root = createRoot(document.body.appendChild(document.createElement("div")));
});

afterEach(async () => {
  await act(async () => root.unmount());
  document.body.innerHTML = "";
});

const show = (element: ReactElement) => act(async () => root.render(element));
const panel = () => document.querySelector<HTMLElement>(".qv-dialog");
const button = (name: string) =>
  [...document.querySelectorAll("button")].find(
    (b) => b.textContent === name || b.getAttribute("aria-label") === name,
  )!;
const press = (key: string, shiftKey = false) =>
  act(async () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true }));
  });
const type = (input: HTMLInputElement, text: string) =>
  act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("Dialog", () => {
  it("is a modal named by its title, and Escape, the backdrop and the close button close it", async () => {
    const onClose = vi.fn();
    await show(createElement(Dialog, { title: "标题", closeLabel: "关闭", testId: "d", onClose }, "正文"));
    const box = panel()!;
    expect(box.getAttribute("role")).toBe("dialog");
    expect(box.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(box.getAttribute("aria-labelledby")!)?.textContent).toBe("标题");
    expect(box.dataset.testid).toBe("d");
    expect(box.parentElement?.parentElement).toBe(document.body);

    await press("Escape");
    await act(async () => {
      box.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(1);
    await act(async () => {
      box.parentElement!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    await act(async () => button("关闭").click());
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("ignores every dismissal while busy", async () => {
    const onClose = vi.fn();
    await show(createElement(Dialog, { title: "t", closeLabel: "关闭", busy: true, onClose }));
    await press("Escape");
    await act(async () => {
      panel()!.parentElement!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    await act(async () => button("关闭").click());
    expect(onClose).not.toHaveBeenCalled();
  });

  it("moves focus to its first field, keeps Tab inside and gives focus back when it closes", async () => {
    await show(
      createElement(
        Dialog,
        { title: "t", onClose: () => {}, actions: createElement("button", { type: "button" }, "确定") },
        createElement("input", { "aria-label": "名称" }),
      ),
    );
    const input = document.querySelector("input")!;
    expect(document.activeElement).toBe(input);
    button("确定").focus();
    await press("Tab");
    expect(document.activeElement).toBe(input);
    await press("Tab", true);
    expect(document.activeElement).toBe(button("确定"));
    await show(createElement("div"));
    expect(document.activeElement).toBe(trigger);
  });

  it("without a field it takes focus itself, and a dialog that brings its own heading is named by it", async () => {
    await show(
      createElement(
        Dialog,
        { labelledBy: "own", size: "free", onClose: () => {} },
        createElement("h2", { id: "own" }, "自己的标题"),
      ),
    );
    expect(document.activeElement).toBe(panel());
    expect(panel()!.getAttribute("aria-labelledby")).toBe("own");
    expect(panel()!.className).toBe("qv-dialog is-center is-free");
  });
});

describe("ConfirmDialog", () => {
  it("is an alert with the given texts; the confirm button confirms and cancelling cancels", async () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    await show(
      createElement(ConfirmDialog, {
        open: true,
        title: "删除？",
        description: "无法撤销",
        confirmLabel: "删除",
        tone: "danger",
        onConfirm,
        onCancel,
      }),
    );
    expect(panel()!.getAttribute("role")).toBe("alertdialog");
    expect(document.querySelector(".qv-dialog-description")?.textContent).toBe("无法撤销");
    expect(button("删除").className).toBe("qv-button is-danger");
    await act(async () => button("删除").click());
    await act(async () => button("取消").click());
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("shows nothing while closed, and closes first when asked to", async () => {
    const order: string[] = [];
    await show(createElement(ConfirmDialog, { open: false, title: "t", onConfirm: () => {}, onCancel: () => {} }));
    expect(panel()).toBeNull();
    await show(
      createElement(ConfirmDialog, {
        title: "t",
        role: "dialog",
        closeOnConfirm: true,
        onConfirm: () => order.push("confirm"),
        onCancel: () => order.push("close"),
      }),
    );
    expect(panel()!.getAttribute("role")).toBe("dialog");
    await act(async () => button("确认").click());
    expect(order).toEqual(["close", "confirm"]);
  });

  it("while busy both buttons are disabled", async () => {
    await show(createElement(ConfirmDialog, { title: "t", busy: true, onConfirm: () => {}, onCancel: () => {} }));
    expect(button("取消").disabled).toBe(true);
    expect(button("确认").disabled).toBe(true);
  });
});

describe("TypedConfirmDialog", () => {
  const props = (onConfirm: () => void, open = true) => ({
    open,
    title: "开始？",
    confirmLabel: "开始",
    word: "YES",
    onConfirm,
    onCancel: () => {},
  });

  it("confirms only once the word is typed, by the button or Enter, and forgets the word when it closes", async () => {
    const onConfirm = vi.fn();
    await show(createElement(TypedConfirmDialog, props(onConfirm)));
    const input = document.querySelector("input")!;
    expect(document.activeElement).toBe(input);
    expect(input.placeholder).toBe("请输入 YES");
    expect(button("开始").disabled).toBe(true);
    await type(input, "ye");
    expect(button("开始").disabled).toBe(true);
    await type(input, " yes ");
    expect(button("开始").disabled).toBe(false);
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    await act(async () => button("开始").click());
    expect(onConfirm).toHaveBeenCalledTimes(2);

    await show(createElement(TypedConfirmDialog, props(onConfirm, false)));
    await show(createElement(TypedConfirmDialog, props(onConfirm)));
    expect(document.querySelector("input")!.value).toBe("");
  });
});
