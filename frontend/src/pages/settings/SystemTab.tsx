// The application tab: identity and version, the update check, the theme,
// the debug switch and the log paths.

import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { Copy, Cpu, ExternalLink, Loader2, RefreshCw } from "lucide-react";
import { hostAppVersion } from "../../lib/host-bridge";
import { isDesktopApp, openUrl } from "../../lib/host-commands";
import { useTheme } from "../../shell/ThemeProvider";
import type { ThemeMode } from "../../shell/theme";
import { Field, Section, Switch } from "./controls";
import type { TabProps } from "./page-context";
import {
  FALLBACK_VERSION,
  fetchLatestRelease,
  isWebUrl,
  RELEASE_LINKS,
  UpdateCheckGate,
  type UpdateResult,
} from "./update-check";

/** A link that the desktop host opens in the browser (only http and https); elsewhere a new tab. */
function OutLink({ href, children }: { href: string; children: ReactNode }) {
  if (!isWebUrl(href)) return null;
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktopApp()) return;
    event.preventDefault();
    void openUrl(href);
  };
  return (
    <a className="out-link" href={href} target="_blank" rel="noopener noreferrer" onClick={onClick}>
      {children}
      <ExternalLink size={13} aria-hidden />
    </a>
  );
}

function useAppVersion(): string {
  const [version, setVersion] = useState(FALLBACK_VERSION);
  useEffect(() => {
    let live = true;
    hostAppVersion()
      .then((value) => {
        if (live && value) setVersion(value);
      })
      .catch((error) => console.warn("reading the application version failed", error));
    return () => {
      live = false;
    };
  }, []);
  return `v${version}`;
}

function useUpdateCheck(shownVersion: string) {
  const gate = useRef(new UpdateCheckGate(() => Date.now()));
  const [checking, setChecking] = useState(false);
  const [cooldown, setCooldown] = useState(0);
  const [result, setResult] = useState<UpdateResult | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = window.setTimeout(() => setCooldown(gate.current.remainingSeconds()), 1000);
    return () => window.clearTimeout(timer);
  }, [cooldown]);

  const check = async () => {
    if (!gate.current.tryStart()) return;
    setChecking(true);
    setResult(null);
    setError("");
    setCooldown(gate.current.remainingSeconds());
    try {
      setResult(await fetchLatestRelease(RELEASE_LINKS, shownVersion));
    } catch (failure) {
      console.warn("update check failed", failure);
      setError(
        failure instanceof Error && failure.message
          ? failure.message
          : `无法连接至 ${RELEASE_LINKS.hostName} 获取最新发布版本，请检查代理或网络连接。`,
      );
    } finally {
      gate.current.finish();
      setChecking(false);
    }
  };
  return { checking, cooldown, result, error, check };
}

const THEMES: { mode: ThemeMode; label: string }[] = [
  { mode: "light", label: "浅色" },
  { mode: "dark", label: "深色" },
  { mode: "system", label: "跟随系统" },
];

export function SystemTab(props: TabProps) {
  const version = useAppVersion();
  const update = useUpdateCheck(version);
  const { mode, setMode } = useTheme();
  const [iconFailed, setIconFailed] = useState(false);
  const links = RELEASE_LINKS;
  const logPaths = props.snapshot.runtime?.log_paths;
  const debug = Boolean(props.editor.draft.global_config.DEBUG_MODE);

  const copyPath = async (path: string) => {
    if (!navigator.clipboard?.writeText) {
      props.fail("当前环境不支持复制日志路径。");
      return;
    }
    try {
      await navigator.clipboard.writeText(path);
      props.notify("日志路径已复制");
    } catch {
      props.fail("复制日志路径失败");
    }
  };

  return (
    <div className="settings-tab" data-tab="system">
      <Section title="关于与运行日志" description="项目版本、检查更新、调试开关及系统运行日志。">
        <div className="identity">
          {iconFailed ? (
            <span className="identity-icon is-generic">
              <Cpu size={28} aria-hidden />
            </span>
          ) : (
            <img
              className="identity-icon"
              src="/app-icon.png"
              alt="Quorvane Logo"
              width={56}
              height={56}
              onError={() => setIconFailed(true)}
            />
          )}
          <div className="identity-text">
            <strong>
              Quorvane{" "}
              <span className="qv-chip" data-testid="app-version">
                {version}
              </span>
            </strong>
            <p>本地智能文件整理与归档工作台</p>
            <OutLink href={links.repositoryUrl}>{links.hostName} 仓库</OutLink>
          </div>
          <button
            type="button"
            className="qv-button"
            disabled={update.checking || update.cooldown > 0}
            onClick={() => void update.check()}
          >
            {update.checking ? <Loader2 size={14} className="spin" aria-hidden /> : <RefreshCw size={14} aria-hidden />}
            {update.checking ? "正在检查..." : update.cooldown > 0 ? "重新检查" : "检查更新"}
          </button>
        </div>
        {update.result?.hasUpdate === true && (
          <div className="update-result is-new" role="status" data-testid="update-result">
            <strong>发现新版本 {update.result.version}！</strong>
            {update.result.body && (
              <>
                <span className="settings-label">更新日志：</span>
                <pre>{update.result.body}</pre>
              </>
            )}
            <OutLink href={update.result.url || links.releasesUrl}>前往 {links.hostName} 下载更新</OutLink>
          </div>
        )}
        {update.result?.hasUpdate === false && (
          <p className="update-result" role="status" data-testid="update-result">
            当前已是最新版本 ({update.result.version})，无需更新。
          </p>
        )}
        {update.error && (
          <div className="update-result is-error" role="status" data-testid="update-result">
            <strong>检查更新失败</strong>
            <p>{update.error}</p>
            <OutLink href={links.releasesUrl}>前往 {links.hostName} Releases 页面手动检查</OutLink>
          </div>
        )}
      </Section>

      <Section title="界面主题" description="只保存在本机的浏览器存储中，立即生效。">
        <div className="option-row" role="group" aria-label="界面主题">
          {THEMES.map((theme) => (
            <button
              key={theme.mode}
              type="button"
              className="option-button"
              aria-pressed={mode === theme.mode}
              onClick={() => setMode(theme.mode)}
            >
              {theme.label}
            </button>
          ))}
        </div>
      </Section>

      <Section title="调试与日志">
        <Switch
          label="调试模式（详细日志）"
          description="关闭时仅保留基础运行状态；开启后会额外输出详细的 API 调用与调试日志，帮助追踪问题。"
          checked={debug}
          onChange={() => props.setGlobal("DEBUG_MODE", !debug)}
        />
        <Field label="系统日志路径">
          <p className="settings-hint">运行日志保存在以下本地路径中，需要排错时可快速复制查看：</p>
          <div className="log-paths">
            {[
              ["运行日志", logPaths?.runtime_log ?? ""],
              ["调试日志", logPaths?.debug_log ?? ""],
            ].map(([label, path]) => (
              <div key={label} className="log-path-row">
                <span className="settings-label">{label}</span>
                <code>{path || "尚未生成"}</code>
                <button type="button" className="qv-button" disabled={!path} onClick={() => void copyPath(path)}>
                  <Copy size={14} aria-hidden />
                  复制路径
                </button>
              </div>
            ))}
          </div>
        </Field>
      </Section>
    </div>
  );
}
