import { describe, expect, it } from "vitest";
import { buildRequestError, UNREACHABLE_SERVICE_TEXT } from "../../lib/errors";
import { settingsErrorText } from "./settings-errors";

describe("settings error texts", () => {
  it.each([
    [
      "a refusal in the user's words",
      buildRequestError(400, "Bad Request", '{"detail":"文本预设不存在"}'),
      "文本预设不存在",
    ],
    [
      "a refusal code",
      buildRequestError(400, "Bad Request", '{"detail":"SESSION_LOCKED"}'),
      "当前任务正在被其他操作占用，请稍后再试。",
    ],
    ["a server fault", buildRequestError(500, "Internal Server Error", ""), "本地服务处理请求时出错，请稍后再试。"],
    ["no service", new TypeError("Failed to fetch"), UNREACHABLE_SERVICE_TEXT],
    ["something else", "odd", "保存失败"],
  ])("%s", (_what, error, text) => expect(settingsErrorText(error, "保存失败")).toBe(text));
});
