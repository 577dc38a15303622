// The update check of the system tab: one GET of the release feed named by
// the build, compared with the version shown, and a gate that lets at most
// one check start per cooldown whatever the clicks. Links from the feed are
// used only when they are plain web addresses.

const env = (name: string): string => {
  const value = (import.meta.env as Record<string, unknown> | undefined)?.[name];
  return typeof value === "string" ? value.trim() : "";
};

export interface ReleaseLinks {
  /** The code host's record of the latest release (JSON); empty: the build names none. */
  feedUrl: string;
  repositoryUrl: string;
  releasesUrl: string;
  hostName: string;
}

export const RELEASE_LINKS: ReleaseLinks = {
  feedUrl: env("VITE_QUORVANE_RELEASE_FEED_URL"),
  repositoryUrl: env("VITE_QUORVANE_REPOSITORY_URL"),
  releasesUrl: env("VITE_QUORVANE_RELEASES_URL"),
  hostName: env("VITE_QUORVANE_CODE_HOST_NAME") || "GitHub",
};

export const FALLBACK_VERSION = "1.0.4";
export const UPDATE_COOLDOWN_SECONDS = 10;
export const NO_FEED_TEXT = "当前版本未配置发布源，无法检查更新。";

export function isWebUrl(value: unknown): value is string {
  if (typeof value !== "string" || !value.trim()) return false;
  try {
    const url = new URL(value);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

export type UpdateResult =
  { hasUpdate: true; version: string; body: string; url: string } | { hasUpdate: false; version: string };

const bareVersion = (text: string) => text.trim().replace(/^v/i, "").trim();

/** Fetches the feed and compares its tag with `shownVersion`; throws with the text to show. */
export async function fetchLatestRelease(
  links: ReleaseLinks,
  shownVersion: string,
  fetchImpl: typeof fetch = fetch,
): Promise<UpdateResult> {
  if (!isWebUrl(links.feedUrl)) throw new Error(NO_FEED_TEXT);
  let response: Response;
  try {
    response = await fetchImpl(links.feedUrl, { headers: { Accept: "application/vnd.github+json" } });
  } catch {
    throw new Error(`无法连接至 ${links.hostName} 获取最新发布版本，请检查代理或网络连接。`);
  }
  if (!response.ok) throw new Error(`${links.hostName} API 返回状态 ${response.status}`);
  let release: { tag_name?: unknown; body?: unknown; html_url?: unknown } | null;
  try {
    release = (await response.json()) as typeof release;
    if (typeof release !== "object" || release === null) release = null;
  } catch {
    throw new Error(`${links.hostName} 返回的发布记录无法读取。`);
  }
  if (!release) throw new Error(`${links.hostName} 返回的发布记录无法读取。`);
  const tag = typeof release.tag_name === "string" ? release.tag_name : "";
  if (!tag.trim()) throw new Error(`${links.hostName} 的发布记录里没有版本号。`);
  if (bareVersion(tag) === bareVersion(shownVersion)) return { hasUpdate: false, version: tag };
  return {
    hasUpdate: true,
    version: tag,
    body: typeof release.body === "string" ? release.body : "",
    url: isWebUrl(release.html_url) ? release.html_url : links.releasesUrl,
  };
}

/** Lets a check start only when none runs and the cooldown since the last start has passed. */
export class UpdateCheckGate {
  private startedAt: number | null = null;
  private running = false;

  constructor(
    private readonly now: () => number,
    private readonly cooldownMs = UPDATE_COOLDOWN_SECONDS * 1000,
  ) {}

  tryStart(): boolean {
    if (this.running || this.remainingSeconds() > 0) return false;
    this.running = true;
    this.startedAt = this.now();
    return true;
  }

  finish(): void {
    this.running = false;
  }

  get checking(): boolean {
    return this.running;
  }

  /** Whole seconds until the next check may start (0..10). */
  remainingSeconds(): number {
    if (this.startedAt === null) return 0;
    return Math.max(0, Math.ceil((this.startedAt + this.cooldownMs - this.now()) / 1000));
  }
}
