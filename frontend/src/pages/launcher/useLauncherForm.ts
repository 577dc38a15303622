// The wizard's fields: restored from the draft once, completed from the
// global settings where the draft left them open, and saved back 400 ms
// after the last change while the wizard shows.

import { useCallback, useEffect, useRef, useState } from "react";
import type { SettingsSnapshot, TargetProfile } from "../../lib/api-types";
import { defaultStrategySelection, launchDefaultsFromSettings } from "../../lib/strategy-catalog";
import {
  DRAFT_KEY,
  DRAFT_SAVE_DELAY_MS,
  draftOpensWizard,
  emptyDraft,
  readDraft,
  removeDraft,
  serializeDraft,
  type LauncherDraft,
  type WizardForm,
} from "./launcher-draft";

function formOf(draft: LauncherDraft): WizardForm {
  return {
    ...draft,
    strategy: draft.strategy ?? defaultStrategySelection(),
    reviewFollowsNewRoot: draft.reviewFollowsNewRoot ?? true,
  };
}

export interface LauncherFormInputs {
  settings: SettingsSnapshot | null;
  settingsPending: boolean;
  profiles: TargetProfile[];
}

export function useLauncherForm({ settings, settingsPending, profiles }: LauncherFormInputs) {
  const [form, setFormState] = useState<WizardForm>(() => formOf(emptyDraft()));
  const [hydrated, setHydrated] = useState(false);
  const [wizardShown, setWizardShown] = useState(false);
  // What the draft decided itself, or the user chose since: the settings leave those alone.
  const held = useRef({ strategy: false, follow: false });
  const defaultProfileDone = useRef(false);
  const formRef = useRef(form);
  formRef.current = form;

  useEffect(() => {
    const draft = readDraft();
    if (draft) {
      held.current = { strategy: draft.strategy !== null, follow: draft.reviewFollowsNewRoot !== null };
      setFormState(formOf(draft));
    }
    setWizardShown(draftOpensWizard(draft));
    setHydrated(true);
  }, []);

  useEffect(() => {
    if (!hydrated || settingsPending) return;
    const config = settings?.global_config ?? null;
    setFormState((current) => ({
      ...current,
      strategy: held.current.strategy
        ? current.strategy
        : config
          ? launchDefaultsFromSettings(config)
          : defaultStrategySelection(),
      reviewFollowsNewRoot: held.current.follow
        ? current.reviewFollowsNewRoot
        : config?.LAUNCH_REVIEW_FOLLOWS_NEW_ROOT !== false,
    }));
  }, [hydrated, settingsPending, settings]);

  // The settings' default profile is selected once, when nothing is selected:
  // choosing "none" afterwards must stay "none".
  useEffect(() => {
    if (!hydrated || defaultProfileDone.current) return;
    const id = (settings?.global_config?.LAUNCH_DEFAULT_TARGET_PROFILE_ID ?? "").trim();
    if (!id || !profiles.some((profile) => profile.profile_id === id)) return;
    defaultProfileDone.current = true;
    setFormState((current) =>
      current.selectedTargetProfileId ? current : { ...current, selectedTargetProfileId: id },
    );
  }, [hydrated, settings, profiles]);

  const pendingSave = useRef<number | null>(null);
  useEffect(() => {
    if (!hydrated || !wizardShown) return;
    const timer = window.setTimeout(
      () => window.localStorage.setItem(DRAFT_KEY, serializeDraft(form)),
      DRAFT_SAVE_DELAY_MS,
    );
    pendingSave.current = timer;
    return () => window.clearTimeout(timer);
  }, [hydrated, wizardShown, form]);

  // A save still waiting would write the draft back after a launch or a return to the landing face.
  const dropDraft = useCallback(() => {
    if (pendingSave.current !== null) window.clearTimeout(pendingSave.current);
    removeDraft();
  }, []);

  const setForm = useCallback((change: Partial<WizardForm> | ((current: WizardForm) => WizardForm)) => {
    setFormState((current) => {
      const next = typeof change === "function" ? change(current) : { ...current, ...change };
      if (next.strategy !== current.strategy) held.current.strategy = true;
      if (next.reviewFollowsNewRoot !== current.reviewFollowsNewRoot) held.current.follow = true;
      return next;
    });
  }, []);

  return { form, formRef, setForm, hydrated, wizardShown, setWizardShown, dropDraft };
}
