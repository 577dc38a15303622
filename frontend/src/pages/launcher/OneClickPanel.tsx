// The one-click start: one folder, one ready rule set, and an unattended
// session that files matching items and leaves the rest in place.

import { useEffect, useRef, useState } from "react";
import { Check, ChevronDown, CircleHelp, FolderOpen, LoaderCircle, Zap } from "lucide-react";
import type { ApiClient } from "../../lib/api";
import type { TargetProfile } from "../../lib/api-types";
import { errorCodeOf, toUserMessage } from "../../lib/errors";
import { setActiveRoute } from "../../lib/header-context";
import { isDesktopApp, pickDirectory } from "../../lib/host-commands";
import { displayNameOfPath } from "../../lib/path-text";
import { buildWorkspaceUrl } from "../../lib/workspace-routes";
import { Link, useRouter } from "../../router";
import {
  chooseOneClickProfile,
  directoryName,
  isReadyForOneClick,
  ONE_CLICK_PATH_KEY,
  ONE_CLICK_PROFILE_KEY,
  oneClickRequest,
} from "./launch-plan";

export function oneClickFailureText(error: unknown): string {
  const code = errorCodeOf(error);
  if (code === "TARGET_RULES_INCOMPLETE") return "这组目录还有规则没写完，请先到「分类规则」补全。";
  if (code === "SESSION_LOCKED") return "该目录已有正在进行的整理任务，请先处理或放弃它。";
  return toUserMessage(error, "启动一键整理失败，请再试一次。");
}

/** Folder names of a profile for the menu and chips. */
function firstNames(profile: TargetProfile, count = 3): string[] {
  return profile.directories.slice(0, count).map(directoryName);
}

export function OneClickPanel({
  client,
  profiles,
  loaded,
  setError,
}: {
  client: ApiClient;
  profiles: TargetProfile[];
  loaded: boolean;
  /** The page's error banner; "" clears it. */
  setError: (text: string) => void;
}) {
  const { navigate } = useRouter();
  const [folder, setFolder] = useState("");
  const [storedProfileId, setStoredProfileId] = useState<string | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const startingRef = useRef(false);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setFolder(window.localStorage.getItem(ONE_CLICK_PATH_KEY) ?? "");
    setStoredProfileId(window.localStorage.getItem(ONE_CLICK_PROFILE_KEY));
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (event: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) setMenuOpen(false);
    };
    window.addEventListener("mousedown", onPress);
    return () => window.removeEventListener("mousedown", onPress);
  }, [menuOpen]);

  if (!loaded) return null;
  const ready = profiles.filter(isReadyForOneClick);
  const chosen = chooseOneClickProfile(profiles, storedProfileId);

  if (ready.length === 0 || !chosen) {
    return (
      <section className="one-click is-empty" data-testid="one-click">
        <div>
          <strong>{profiles.length === 0 ? "先建立你的目录规则，就能一键整理" : "补全目录规则后即可一键整理"}</strong>
          <p>为每个目标目录设定匹配条件，AI 自动判定分类，非目标文件留在原地。</p>
        </div>
        <Link href="/rules" className="qv-button">
          去写规则
        </Link>
      </section>
    );
  }

  const chooseFolder = async () => {
    setError("");
    // The host's own dialog where there is one: the service's chooser needs a desktop portal.
    if (isDesktopApp()) {
      const outcome = await pickDirectory();
      if (outcome.status === "done" && outcome.value) {
        setFolder(outcome.value);
        window.localStorage.setItem(ONE_CLICK_PATH_KEY, outcome.value);
      } else if (outcome.status === "failed") {
        setError("打开目录选择器失败，请重试。");
      }
      return;
    }
    try {
      const { path } = await client.selectDir();
      if (path) {
        setFolder(path);
        window.localStorage.setItem(ONE_CLICK_PATH_KEY, path);
      }
    } catch (failure) {
      setError(
        errorCodeOf(failure) === "SELECT_DIR_UNAVAILABLE" ? toUserMessage(failure, "") : "打开目录选择器失败，请重试。",
      );
    }
  };

  const choose = (profile: TargetProfile) => {
    setStoredProfileId(profile.profile_id);
    window.localStorage.setItem(ONE_CLICK_PROFILE_KEY, profile.profile_id);
    setMenuOpen(false);
  };

  const start = async () => {
    if (startingRef.current || !folder || !chosen) return;
    startingRef.current = true;
    setStarting(true);
    setError("");
    try {
      const reply = await client.createSession(oneClickRequest(folder, chosen));
      if (!reply.session_id) throw new Error("没有成功创建一键整理会话，请再试一次。");
      const url = buildWorkspaceUrl("progress", { sessionId: reply.session_id, dir: folder, autoScan: true });
      setActiveRoute(url);
      navigate(url);
    } catch (failure) {
      setError(oneClickFailureText(failure));
      setStarting(false);
      startingRef.current = false;
    }
  };

  const others = chosen.directories.length - 3;
  return (
    <section className="one-click" data-testid="one-click">
      <div className="one-click-head">
        <div className="one-click-title">
          <Zap size={18} aria-hidden />
          <strong>一键整理</strong>
          <span className="badge">免确认全自动</span>
        </div>
        <button
          type="button"
          className="qv-button is-link"
          title="一键整理功能说明"
          onClick={() => setHelpOpen(!helpOpen)}
        >
          <CircleHelp size={14} aria-hidden />
          规则说明
        </button>
      </div>
      <p className="one-click-line">按规则自动分类归档，未匹配与不确定项安全留原地</p>
      {helpOpen && (
        <div className="one-click-help">
          <strong>什么是「一键整理」？</strong>
          <ul>
            <li>
              <b>按规则自动归类</b>：模型把符合条件的文件移入所选规则组的目录。
            </li>
            <li>
              <b>未匹配文件安全留原地</b>：不符合任何规则或拿不准的文件保持不动。
            </li>
            <li>
              <b>支持随时一键还原</b>：每次整理都有记录，可在整理历史中回退。
            </li>
          </ul>
        </div>
      )}
      <div className="one-click-row">
        <div className="one-click-field">
          <span className="field-label">来源</span>
          <button
            type="button"
            className="one-click-folder"
            title={folder || "点击选择要整理的源文件夹"}
            onClick={() => void chooseFolder()}
            disabled={starting}
          >
            <FolderOpen size={15} aria-hidden />
            <span>{folder ? displayNameOfPath(folder, folder) : "选择目录"}</span>
            <em>更改</em>
          </button>
        </div>
        <div className="one-click-field" ref={menuRef}>
          <span className="field-label">归类至</span>
          <button
            type="button"
            className="one-click-folder"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
            disabled={starting}
          >
            <span>
              规则: {chosen.name || "未选择"} · {chosen.directories.length}目录
            </span>
            <ChevronDown size={14} aria-hidden />
          </button>
          {menuOpen && (
            <div className="one-click-menu" role="menu" aria-label="选择分类目标规则">
              <span className="menu-title">选择分类目标规则</span>
              {ready.map((profile) => (
                <button
                  key={profile.profile_id}
                  type="button"
                  role="menuitem"
                  className="menu-item"
                  onClick={() => choose(profile)}
                >
                  <span className="menu-item-text">
                    <strong>{profile.name}</strong>
                    <span>
                      {profile.directories.length}分类 · {firstNames(profile).join(" / ")}
                      {profile.directories.length > 3 ? "..." : ""}
                    </span>
                  </span>
                  {profile.profile_id === chosen.profile_id && <Check size={14} aria-label="已选择" />}
                </button>
              ))}
              <Link href="/rules" className="menu-link">
                管理 / 新建规则组
              </Link>
            </div>
          )}
          <div className="ln-chip-row">
            {chosen.directories.slice(0, 3).map((directory) => (
              <span key={directory.path} className="ln-chip" title={directory.path}>
                {directoryName(directory)}
              </span>
            ))}
            {others > 0 && <span className="ln-chip">+{others}</span>}
          </div>
        </div>
        <button
          type="button"
          className="qv-button is-primary one-click-start"
          onClick={() => void start()}
          disabled={starting || !folder}
        >
          {starting ? <LoaderCircle size={15} className="spin" aria-hidden /> : <Zap size={15} aria-hidden />}
          {starting ? "正在开启..." : "一键整理"}
        </button>
      </div>
    </section>
  );
}
