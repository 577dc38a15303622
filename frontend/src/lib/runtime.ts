// Finds the local service's address and token: from the runtime object that
// the desktop host puts into the page, else by asking the host, else the
// default address. Keeps no cache; every request resolves again.

import { invokeCommand, type RuntimeConfig } from "./host-commands";

export type { RuntimeConfig };

const BUILD_DEFAULT = (import.meta.env?.VITE_QUORVANE_DEFAULT_API_BASE_URL ?? "").trim();
export const DEFAULT_API_BASE_URL: string = BUILD_DEFAULT || "http://127.0.0.1:8765";
export const RUNTIME_READY_EVENT = "quorvane-runtime-ready";

declare global {
  interface Window {
    __QUORVANE_RUNTIME__?: RuntimeConfig;
  }
}

function hasBaseUrl(config: RuntimeConfig | null | undefined): config is RuntimeConfig {
  return typeof config?.base_url === "string" && config.base_url.trim() !== "";
}

export function currentRuntimeConfig(): RuntimeConfig {
  return window.__QUORVANE_RUNTIME__ ?? { base_url: DEFAULT_API_BASE_URL };
}

export function getApiBaseUrl(): string {
  const base = currentRuntimeConfig().base_url?.trim() || DEFAULT_API_BASE_URL;
  return base.replace(/\/$/, "");
}

export function getApiToken(): string {
  return currentRuntimeConfig().api_token?.trim() ?? "";
}

async function requestRuntimeConfig(): Promise<RuntimeConfig | null> {
  const answer = await invokeCommand("get_runtime_config");
  if (!hasBaseUrl(answer)) return null;
  window.__QUORVANE_RUNTIME__ = answer;
  window.dispatchEvent(new CustomEvent(RUNTIME_READY_EVENT, { detail: answer }));
  return answer;
}

function waitForRuntime(waitMs: number, pollMs: number): Promise<void> {
  return new Promise((resolve) => {
    const deadline = Date.now() + waitMs;
    const finish = () => {
      window.removeEventListener(RUNTIME_READY_EVENT, finish);
      window.clearInterval(timer);
      resolve();
    };
    const timer = window.setInterval(() => {
      if (hasBaseUrl(window.__QUORVANE_RUNTIME__) || Date.now() >= deadline) finish();
    }, pollMs);
    window.addEventListener(RUNTIME_READY_EVENT, finish, { once: true });
  });
}

export async function resolveRuntimeConfig(waitMs = 5000, pollMs = 100): Promise<RuntimeConfig> {
  if (hasBaseUrl(window.__QUORVANE_RUNTIME__)) return currentRuntimeConfig();
  const asked = await requestRuntimeConfig();
  if (asked) return asked;
  await waitForRuntime(waitMs, pollMs);
  if (!hasBaseUrl(window.__QUORVANE_RUNTIME__)) {
    const again = await requestRuntimeConfig();
    if (again) return again;
  }
  return currentRuntimeConfig();
}
