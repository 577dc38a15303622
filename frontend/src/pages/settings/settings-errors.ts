// The text a failed settings request shows: the service's own Chinese
// refusal ("文本预设不存在") where it sent one, else the shared texts.

import { toUserMessage, UserFacingError } from "../../lib/errors";

const CODE_LIKE = /^[A-Z0-9_]+$/;

export function settingsErrorText(error: unknown, fallback: string): string {
  if (error instanceof UserFacingError && error.status >= 400 && error.status < 500) {
    const detail = (error.refusal as { detail?: unknown } | null)?.detail;
    if (typeof detail === "string" && detail.trim() && !CODE_LIKE.test(detail.trim())) return detail.trim();
  }
  return toUserMessage(error, fallback);
}
