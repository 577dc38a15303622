import { describe, expect, it, vi } from "vitest";
import { fetchLatestRelease, NO_FEED_TEXT, UpdateCheckGate, type ReleaseLinks } from "./update-check";

const LINKS: ReleaseLinks = {
  feedUrl: "https://code.example/api/releases/latest",
  repositoryUrl: "",
  releasesUrl: "https://code.example/releases",
  hostName: "CodeHost",
};

const answer = (status: number, body: unknown) =>
  vi.fn(
    async () =>
      new Response(typeof body === "string" ? body : JSON.stringify(body), {
        status,
        headers: { "Content-Type": "application/json" },
      }),
  );

describe("the release feed", () => {
  it.each([
    ["v1.0.4", "v1.0.4", false],
    ["1.0.4", "v1.0.4", false],
    [" v1.0.4 ", "1.0.4", false],
    ["v1.0.5", "v1.0.4", true],
    ["v1.0.3", "v1.0.4", true],
  ])("tag %j against shown %j: update %s", async (tag, shown, expected) => {
    const result = await fetchLatestRelease(
      LINKS,
      shown,
      answer(200, { tag_name: tag, body: "notes", html_url: "https://code.example/r/1" }),
    );
    expect(result.hasUpdate).toBe(expected);
    expect(result.version).toBe(tag);
  });

  it("asks with the JSON media type and keeps only web links from the feed", async () => {
    const fetchImpl = answer(200, { tag_name: "v2", body: 7, html_url: "javascript:alert(1)" });
    expect(await fetchLatestRelease(LINKS, "v1", fetchImpl)).toEqual({
      hasUpdate: true,
      version: "v2",
      body: "",
      url: LINKS.releasesUrl,
    });
    expect(fetchImpl).toHaveBeenCalledWith(LINKS.feedUrl, { headers: { Accept: "application/vnd.github+json" } });
  });

  it.each([
    ["a status other than 2xx", answer(403, {}), "CodeHost API 返回状态 403"],
    [
      "no network",
      vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
      "无法连接至 CodeHost 获取最新发布版本，请检查代理或网络连接。",
    ],
    ["a body that is not JSON", answer(200, "<html>"), "CodeHost 返回的发布记录无法读取。"],
    ["a record without a tag", answer(200, { name: "x" }), "CodeHost 的发布记录里没有版本号。"],
  ])("fails with a clear text on %s", async (_what, fetchImpl, text) => {
    await expect(fetchLatestRelease(LINKS, "v1", fetchImpl as unknown as typeof fetch)).rejects.toThrow(text);
  });

  it("sends nothing when the build names no feed", async () => {
    const fetchImpl = answer(200, {});
    await expect(fetchLatestRelease({ ...LINKS, feedUrl: "" }, "v1", fetchImpl)).rejects.toThrow(NO_FEED_TEXT);
    expect(fetchImpl).not.toHaveBeenCalled();
  });
});

describe("the update check's cooldown", () => {
  it("starts at most one check per 10 s, also after a failure, and none while one runs", () => {
    let now = 1000;
    const gate = new UpdateCheckGate(() => now);
    expect(gate.tryStart()).toBe(true);
    expect(gate.tryStart()).toBe(false); // still running
    gate.finish();
    expect(gate.remainingSeconds()).toBe(10);
    now += 9_500;
    expect([gate.tryStart(), gate.remainingSeconds()]).toEqual([false, 1]);
    now += 500;
    expect(gate.remainingSeconds()).toBe(0);
    expect(gate.tryStart()).toBe(true);
  });
});
