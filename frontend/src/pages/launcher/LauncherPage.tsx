// The launcher at "/": the landing face with the one-click start, and the
// wizard (sources, method, placement and strategy) that ends in one
// session-creation request and opens the workspace.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQuietNotice, type QuietNotice } from "../../lib/quiet-notice";
import { ArrowLeft, Check, CircleAlert, Info, LoaderCircle, Sparkles, TriangleAlert, X } from "lucide-react";
import { useApiClient } from "../../lib/api-context";
import type { OrganizeMethod } from "../../lib/api-types";
import { findDropZone, isDragLeaveEvent, isDragOverEvent, isDropEvent, useWindowDrops } from "../../lib/drops";
import { errorCodeOf, toUserMessage } from "../../lib/errors";
import { subscribeContextChange } from "../../lib/header-context";
import { inspectPaths, isDesktopApp, pickDirectories, pickDirectory } from "../../lib/host-commands";
import { modeForMethod, skipsStrategyPrompt, taskTypeForMode } from "../../lib/strategy-catalog";
import { Link, useRouter } from "../../router";
import { initialLandingState, isUnreachable, loadLanding, type LandingState } from "./landing-data";
import { LandingFace } from "./LandingFace";
import { LaunchOverlay } from "./LaunchOverlay";
import type { WizardStep } from "./launcher-draft";
import {
  buildCreateRequest,
  deriveLaunch,
  mergeTargets,
  RULES_REQUIRED_TEXT,
  SOURCE_REQUIRED_TEXT,
  validateLaunch,
  type LaunchChoices,
  type TargetDirectory,
} from "./launch-plan";
import { MethodStep } from "./MethodStep";
import { OneClickPanel } from "./OneClickPanel";
import { openTaskOf, readOpenTask, type OpenTask } from "./open-task";
import { PlacementStep, type PlacementActions } from "./PlacementStep";
import { ResumeDialog } from "./ResumeDialog";
import { SourcePanel, type DragState } from "./SourcePanel";
import { folderKey, foldersFromDrop } from "./source-list";
import { StrategyFields } from "./StrategyFields";
import { useLaunch } from "./useLaunch";
import { useLauncherForm } from "./useLauncherForm";
import { BROWSER_DROP_TEXT, useSourceActions, type Notice } from "./useSourceActions";
import "./launcher.css";

const STEP_TITLES = ["选择整理来源", "选择整理方式", "填写必要信息"] as const;
const TARGET_FOLDERS_ONLY = "只能拖拽文件夹（目录）作为目标目录配置，已忽略文件。若路径识别失败请改用手动输入。";
const PICKER_FAILED = "现在还不能打开目录选择器，请检查本地服务是否正常运行。";

// Only the latest load may change the page: a retry supersedes the one before.
function useLandingData() {
  const client = useApiClient();
  const [data, setData] = useState<LandingState>(initialLandingState);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const reload = useCallback(() => {
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    setLoading(true);
    void loadLanding(client, (change) => {
      if (current()) setData(change);
    }).then(() => {
      if (current()) setLoading(false);
    });
  }, [client]);
  useEffect(() => {
    reload();
    return () => {
      generation.current += 1;
    };
  }, [reload]);
  return { data, loading, reload };
}

function useOpenTask(): OpenTask | null {
  const [task, setTask] = useState<OpenTask | null>(null);
  useEffect(() => {
    setTask(readOpenTask());
    return subscribeContextChange(() => setTask(readOpenTask()));
  }, []);
  return task;
}

/** How long "来源已更新" stays before it fades. */
const NOTICE_FADE_MS = 5000;

/**
 * The success notice fades after NOTICE_FADE_MS (the import hints stay until
 * closed); a faded one leaves its place when the face or the step changes.
 */
function useFadingSuccess(quiet: QuietNotice<Notice>, step: number, wizardShown: boolean) {
  const { notice, fade, dropFaded } = quiet;
  useEffect(() => {
    if (notice?.tone !== "success") return;
    const timer = setTimeout(fade, NOTICE_FADE_MS);
    return () => clearTimeout(timer);
  }, [notice, fade]);
  useEffect(() => dropFaded(), [step, wizardShown, dropFaded]);
}

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(() => alive.current, []);
}

export function SessionLauncherShell() {
  const { navigate, route } = useRouter();
  const client = useApiClient();
  const { data, loading, reload } = useLandingData();
  const openTask = useOpenTask();
  const alive = useAlive();
  const [desktop, setDesktop] = useState(false);
  useEffect(() => setDesktop(isDesktopApp()), []);

  const settingsPending = data.pending.includes("settings");
  const profilesLoading = data.pending.includes("profiles");
  const { form, formRef, setForm, hydrated, wizardShown, setWizardShown, dropDraft } = useLauncherForm({
    settings: data.settings,
    settingsPending,
    profiles: data.profiles,
  });
  const [error, setErrorState] = useState("");
  const quiet = useQuietNotice<Notice>();
  const { notice, show: setNotice } = quiet;
  const setError = useCallback((text: string) => setErrorState(text), []);
  const [drag, setDrag] = useState<DragState>({ active: false, zone: null });
  const sourceZone = useRef<HTMLElement>(null);
  const targetZone = useRef<HTMLElement>(null);

  const launchState = useLaunch({ client, onPage: route === "/", navigate, setError, dropDraft });
  const { busy } = launchState;

  // Profiles the page saved itself go in front of the loaded list.
  const [savedProfiles, setSavedProfiles] = useState<typeof data.profiles>([]);
  const setProfiles = (change: (list: typeof data.profiles) => typeof data.profiles) =>
    setSavedProfiles((list) => change(list));
  const profiles = useMemo(() => {
    const ids = new Set(savedProfiles.map((profile) => profile.profile_id));
    return [...savedProfiles, ...data.profiles.filter((profile) => !ids.has(profile.profile_id))];
  }, [savedProfiles, data.profiles]);

  const config = data.settings?.global_config ?? null;
  const textConfigured = data.settings ? data.settings.status?.text_configured !== false : true;
  const skipPrompt = skipsStrategyPrompt(config);
  const step: WizardStep = skipPrompt ? 1 : form.step;
  const choices: LaunchChoices = form;
  const context = { globalConfig: config, profiles, profilesLoading };
  const derived = deriveLaunch(choices, context);
  const directProblem = skipPrompt ? validateLaunch(choices, derived, context, true) : null;
  useFadingSuccess(quiet, step, wizardShown);
  const noticeFaded = quiet.faded;

  const showWizard = useCallback(() => setWizardShown(true), [setWizardShown]);
  const { actions: sourceActions, dropSources } = useSourceActions({
    formRef,
    setForm,
    setError,
    setNotice,
    showWizard,
    desktop,
    alive,
  });

  // ---- targets -------------------------------------------------------------
  const addTargets = (paths: string[]) => {
    const records: TargetDirectory[] = paths
      .map((path) => path.trim())
      .filter((path) => path)
      .map((path) => ({ path, label: "", description: "" }));
    if (records.length === 0) return;
    setForm((current) => ({
      ...current,
      manualTargetDirectories: mergeTargets([...current.manualTargetDirectories, ...records]),
    }));
  };

  const dropTargets = async (paths: string[]) => {
    const wanted = paths.map((path) => path.trim()).filter((path) => path);
    const infos = wanted.length > 0 ? await inspectPaths(wanted) : [];
    if (!alive()) return;
    const folders = foldersFromDrop(wanted, infos);
    if (folders.length === 0) return setError(TARGET_FOLDERS_ONLY);
    setError("");
    addTargets(folders);
  };

  const pickWithService = async (): Promise<string | null> => {
    try {
      return (await client.selectDir()).path || null;
    } catch (failure) {
      if (alive())
        setError(
          errorCodeOf(failure) === "SELECT_DIR_UNAVAILABLE" ? toUserMessage(failure, PICKER_FAILED) : PICKER_FAILED,
        );
      return null;
    }
  };

  const pickOneFolder = async (): Promise<string | null> => {
    if (!desktop) return pickWithService();
    const outcome = await pickDirectory();
    return outcome.status === "done" && outcome.value ? outcome.value : null;
  };

  const placementActions: PlacementActions = {
    setNewRoot: (text) => setForm({ newDirectoryRoot: text }),
    setReviewRoot: (text) => setForm({ reviewRoot: text, reviewFollowsNewRoot: false }),
    setFollow: (follow) =>
      setForm(follow ? { reviewFollowsNewRoot: true, reviewRoot: "" } : { reviewFollowsNewRoot: false }),
    pickRoot: async (which) => {
      const folder = await pickOneFolder();
      if (!folder || !alive()) return;
      if (which === "new")
        setForm((current) => ({
          ...current,
          newDirectoryRoot: folder,
          reviewRoot: current.reviewFollowsNewRoot ? "" : current.reviewRoot,
        }));
      else setForm({ reviewRoot: folder, reviewFollowsNewRoot: false });
    },
    selectProfile: (id) => setForm({ selectedTargetProfileId: id }),
    pickTargets: async () => {
      if (desktop) {
        const outcome = await pickDirectories();
        if (alive() && outcome.status === "done" && outcome.value) addTargets(outcome.value);
        return;
      }
      const folder = await pickWithService();
      if (folder && alive()) addTargets([folder]);
    },
    addTypedTarget: () => {
      const path = formRef.current.targetDirectoryDraft.trim();
      if (!path) return setError("请先输入目标目录路径。");
      addTargets([path]);
      setForm({ targetDirectoryDraft: "" });
      setError("");
    },
    setTargetDraft: (text) => setForm({ targetDirectoryDraft: text }),
    toggleManualTargetInput: () =>
      setForm((current) => ({ ...current, showManualTargetInput: !current.showManualTargetInput })),
    editTarget: (target, label, description) =>
      setForm((current) => ({
        ...current,
        manualTargetDirectories: mergeTargets([
          ...current.manualTargetDirectories,
          { path: target.path, label, description },
        ]),
      })),
    removeTarget: (target) =>
      setForm((current) => ({
        ...current,
        manualTargetDirectories: current.manualTargetDirectories.filter((item) => item.path !== target.path),
      })),
    saveProfile: async (name) => {
      if (!name.trim()) {
        setError("请先输入分类目录配置名称。");
        return false;
      }
      if (derived.targets.length === 0) {
        setError("当前没有可保存的目标目录。");
        return false;
      }
      try {
        const directories = derived.targets.map(({ path, label, description }) => ({
          path,
          ...(label ? { label } : {}),
          ...(description ? { description } : {}),
        }));
        const saved = await client.createTargetProfile({ name: name.trim(), directories });
        if (!alive()) return false;
        setProfiles((list) => [saved, ...list.filter((profile) => profile.profile_id !== saved.profile_id)]);
        // The saved folders now come from the profile: their manual copies would only hide that.
        const savedKeys = new Set(saved.directories.map((directory) => folderKey(directory.path)));
        setForm((current) => ({
          ...current,
          selectedTargetProfileId: saved.profile_id,
          manualTargetDirectories: current.manualTargetDirectories.filter(
            (target) => !savedKeys.has(folderKey(target.path)),
          ),
        }));
        setError("");
        return true;
      } catch (failure) {
        if (alive()) setError(toUserMessage(failure, "保存目录配置失败，请再试一次。"));
        return false;
      }
    },
    browserTargetDrop: () => {
      if (!desktop) setError(TARGET_FOLDERS_ONLY);
    },
  };

  // ---- window drops ----------------------------------------------------------
  useWindowDrops((event) => {
    if (isDragLeaveEvent(event)) return setDrag({ active: false, zone: null });
    const zone = event.position
      ? findDropZone(event.position, [
          { key: "source" as const, element: sourceZone.current },
          { key: "target" as const, element: targetZone.current },
        ])
      : null;
    if (isDragOverEvent(event)) return setDrag({ active: true, zone });
    if (!isDropEvent(event)) return;
    setDrag({ active: false, zone: null });
    if (zone === "source") void dropSources(event.paths ?? []);
    else if (zone === "target") void dropTargets(event.paths ?? []);
  });

  // ---- wizard navigation -----------------------------------------------------
  const leaveCheck = (from: WizardStep): string | null => {
    if (from === 1 && form.sources.length === 0) return SOURCE_REQUIRED_TEXT;
    if (from === 2 && derived.rulesMissing) return RULES_REQUIRED_TEXT;
    return null;
  };

  const goToStep = (target: WizardStep) => {
    if (busy || skipPrompt) return;
    if (target < step) {
      setError("");
      setForm({ step: target });
      return;
    }
    // Every step before the target must be passable, not only the current one.
    for (let from = 1; from < target; from++) {
      const problem = leaveCheck(from as WizardStep);
      if (problem) return setError(problem);
    }
    setError("");
    setForm({ step: target });
  };

  const backToLanding = () => {
    dropDraft();
    setWizardShown(false);
    setError("");
    setNotice(null);
    setForm((current) => ({ ...current, step: 1, sources: [], sourceImportGroups: [], sourceDraftPath: "" }));
  };

  const chooseMethod = (method: OrganizeMethod) => {
    const mode = modeForMethod(method);
    setForm((current) => ({
      ...current,
      strategy: { ...current.strategy, organize_method: method, organize_mode: mode, task_type: taskTypeForMode(mode) },
    }));
  };

  const startLaunch = (direct: boolean) => {
    if (busy) return;
    if (!textConfigured) return setError("请先在设置中配置文本模型，然后再开始整理分析。");
    const problem = validateLaunch(choices, derived, context, direct);
    if (problem) return setError(problem);
    void launchState.launch(buildCreateRequest(choices, derived, true), derived.displayPath);
  };

  const errorLinksRules = error.includes("分类规则");

  // In the page's flow, at the bottom right of the wizard just above its
  // buttons (at the top on the landing face): never floating over an action.
  const noticeBox = notice && !error && (
    <div
      className={`launcher-notice is-${notice.tone}${noticeFaded ? " is-faded" : ""}`}
      role="status"
      aria-hidden={noticeFaded}
      data-testid="launcher-notice"
    >
      {notice.tone === "success" ? <Check size={16} aria-hidden /> : <Info size={16} aria-hidden />}
      <div className="notice-body">
        <strong>{notice.tone === "success" ? "来源已更新" : "导入提示"}</strong>
        <p>{notice.text}</p>
      </div>
      <button
        type="button"
        className="qv-button is-icon is-ghost is-small"
        aria-label="关闭提示"
        title="关闭提示"
        onClick={() => setNotice(null)}
      >
        <X size={14} aria-hidden />
      </button>
    </div>
  );

  return (
    <div
      className={`launcher${wizardShown ? " is-wizard" : ""}`}
      data-hydrated={hydrated ? "1" : "0"}
      data-profiles-loaded={profilesLoading ? "0" : "1"}
    >
      {!textConfigured && (
        <div className="notice-box is-warning" data-testid="text-model-missing">
          <TriangleAlert size={18} aria-hidden />
          <div className="notice-body">
            <strong>AI 文本模型尚未配置</strong>
            <p>未配置文本模型时，系统无法稳定完成用途分析和整理规划。建议先前往“设置 &gt; 文本模型”完成配置。</p>
          </div>
          <Link href="/settings?tab=text" className="qv-button">
            去配置文本模型
          </Link>
        </div>
      )}
      {error && (
        <div className="notice-box is-error" role="alert" data-testid="launcher-error">
          <CircleAlert size={18} aria-hidden />
          <div className="notice-body">
            <strong>操作未完成</strong>
            <p>{error}</p>
            {errorLinksRules && (
              <Link href="/rules" className="inline-link">
                打开分类规则
              </Link>
            )}
          </div>
          <button
            type="button"
            className="qv-button is-icon is-ghost is-small"
            aria-label="关闭错误提示"
            onClick={() => setError("")}
          >
            <X size={15} aria-hidden />
          </button>
        </div>
      )}
      {wizardShown && step === 1 && skipPrompt && form.sources.length > 0 && !error && directProblem && (
        <div className="notice-box is-warning" data-testid="defaults-incomplete">
          <TriangleAlert size={18} aria-hidden />
          <div className="notice-body">
            <strong>默认配置还不完整</strong>
            <p>{directProblem}</p>
          </div>
        </div>
      )}

      {!wizardShown ? (
        <>
          {noticeBox}
          <OneClickPanel client={client} profiles={profiles} loaded={!profilesLoading} setError={setError} />
          <LandingFace
            unreachable={isUnreachable(data)}
            reconnecting={loading}
            onReconnect={reload}
            openTask={openTaskOf(openTask, data.history)}
            onNewTask={() => {
              setWizardShown(true);
              setForm({ step: 1, showManualInput: false });
            }}
            history={data.history}
            historyLoading={data.pending.includes("history")}
          />
        </>
      ) : (
        <div className="wizard" data-testid="wizard">
          <div className="wizard-top">
            <button type="button" className="qv-button" onClick={backToLanding} disabled={busy}>
              <ArrowLeft size={14} aria-hidden />
              返回
            </button>
            <ol className="step-bar">
              {(skipPrompt ? STEP_TITLES.slice(0, 1) : STEP_TITLES).map((title, index) => {
                const number = (index + 1) as WizardStep;
                const state = number === step ? "is-current" : number < step ? "is-done" : "";
                return (
                  <li key={title}>
                    <button
                      type="button"
                      className={`step ${state}`}
                      aria-current={number === step ? "step" : undefined}
                      onClick={() => goToStep(number)}
                      disabled={busy}
                    >
                      <span className="step-mark">{number < step ? <Check size={12} aria-hidden /> : number}</span>
                      {title}
                    </button>
                  </li>
                );
              })}
            </ol>
          </div>

          {step === 1 && (
            <SourcePanel
              sources={form.sources}
              groups={form.sourceImportGroups}
              draftType={form.sourceDraftType}
              draftPath={form.sourceDraftPath}
              showManualInput={form.showManualInput}
              desktop={desktop}
              busy={busy}
              commonDirs={data.commonDirs}
              drag={drag}
              zoneRef={sourceZone}
              onBrowserDrop={() => setError(BROWSER_DROP_TEXT)}
              actions={sourceActions}
            />
          )}
          {step === 2 && (
            <MethodStep
              method={derived.method}
              rulesMissing={derived.rulesMissing}
              busy={busy}
              onChoose={chooseMethod}
            />
          )}
          {step === 3 && (
            <PlacementStep
              assign={derived.assign}
              newDirectoryRoot={form.newDirectoryRoot}
              reviewRoot={form.reviewRoot}
              reviewFollowsNewRoot={form.reviewFollowsNewRoot}
              defaultReviewRoot={(config?.LAUNCH_DEFAULT_REVIEW_ROOT ?? "").trim()}
              derived={derived}
              profiles={profiles}
              profilesLoading={profilesLoading}
              selectedTargetProfileId={form.selectedTargetProfileId}
              targetDirectoryDraft={form.targetDirectoryDraft}
              showManualTargetInput={form.showManualTargetInput}
              busy={busy}
              drag={drag}
              targetZoneRef={targetZone}
              actions={placementActions}
            >
              <StrategyFields
                strategy={form.strategy}
                assign={derived.assign}
                typedNewRoot={form.newDirectoryRoot}
                busy={busy}
                onChange={(patch) =>
                  setForm((current) => ({ ...current, strategy: { ...current.strategy, ...patch } }))
                }
              />
            </PlacementStep>
          )}

          {noticeBox}
          <div className="wizard-footer">
            {step > 1 && (
              <button
                type="button"
                className="qv-button"
                onClick={() => goToStep((step - 1) as WizardStep)}
                disabled={busy}
              >
                返回上一步
              </button>
            )}
            <span className="spacer" />
            {step === 1 &&
              (skipPrompt ? (
                <button
                  type="button"
                  className="qv-button is-primary"
                  onClick={() => startLaunch(true)}
                  disabled={busy || form.sources.length === 0}
                >
                  {busy ? <LoaderCircle size={15} className="spin" aria-hidden /> : <Sparkles size={15} aria-hidden />}
                  {busy ? "正在启动..." : "按默认配置开始整理"}
                </button>
              ) : (
                <button
                  type="button"
                  className="qv-button is-primary"
                  onClick={() => goToStep(2)}
                  disabled={busy || form.sources.length === 0}
                >
                  下一步：选择整理方式
                </button>
              ))}
            {step === 2 && (
              <button
                type="button"
                className="qv-button is-primary"
                onClick={() => goToStep(3)}
                disabled={busy || derived.rulesMissing || profilesLoading}
              >
                下一步：填写必要信息
              </button>
            )}
            {step === 3 && (
              <button
                type="button"
                className="qv-button is-primary"
                onClick={() => startLaunch(false)}
                disabled={busy || !textConfigured}
              >
                {busy ? <LoaderCircle size={15} className="spin" aria-hidden /> : <Sparkles size={15} aria-hidden />}
                {busy ? "正在启动..." : derived.assign ? "读取目录并开始规划" : "读取目录并生成建议"}
              </button>
            )}
          </div>
        </div>
      )}

      {launchState.overlayPath !== null && <LaunchOverlay displayPath={launchState.overlayPath} />}
      {launchState.resume && (
        <ResumeDialog
          offer={launchState.resume}
          strategy={form.strategy}
          busy={busy}
          onContinue={launchState.continueOffered}
          onRestart={() => void launchState.restart()}
          onReadonly={launchState.openReadonly}
          onCancel={launchState.cancelResume}
        />
      )}
    </div>
  );
}
