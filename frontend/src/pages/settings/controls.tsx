// The building blocks of the settings tabs: sections, fields, switches,
// choice cards, the secret input, the preset selector, the test
// panel and the model list.

import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import {
  Check,
  ChevronDown,
  CircleAlert,
  CircleCheck,
  Eye,
  EyeOff,
  Loader2,
  Plus,
  RotateCcw,
  Trash2,
} from "lucide-react";
import type { ModelListReply, SecretState } from "../../lib/api-types";
import {
  canClearSecret,
  clearSecret,
  connectionSummary,
  editSecret,
  failureHint,
  focusSecret,
  blurSecret,
  modelChips,
  secretHint,
  secretPlaceholder,
  undoSecret,
  type ProbeResult,
  type SecretField,
} from "./settings-model";

export function Section({
  title,
  description,
  children,
  aside,
}: {
  title: string;
  description?: string;
  children: ReactNode;
  aside?: ReactNode;
}) {
  return (
    <section className="settings-section">
      <div className="settings-section-head">
        <div>
          <h2>{title}</h2>
          {description && <p>{description}</p>}
        </div>
        {aside}
      </div>
      {children}
    </section>
  );
}

export function Field({
  label,
  hint,
  htmlFor,
  children,
}: {
  label: string;
  hint?: ReactNode;
  htmlFor?: string;
  children: ReactNode;
}) {
  return (
    <div className="settings-field">
      <label className="settings-label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
      {hint && <p className="settings-hint">{hint}</p>}
    </div>
  );
}

export function TextInput({
  id,
  value,
  onChange,
  placeholder,
  disabled,
  onBlur,
  inputMode,
  label,
}: {
  id?: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onBlur?: () => void;
  inputMode?: "numeric";
  label?: string;
}) {
  return (
    <input
      id={id}
      className="settings-input"
      value={value}
      placeholder={placeholder}
      disabled={disabled}
      inputMode={inputMode}
      aria-label={label}
      spellCheck={false}
      onChange={(event) => onChange(event.target.value)}
      onBlur={onBlur}
    />
  );
}

export function Switch({
  checked,
  onChange,
  label,
  description,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  description?: string;
}) {
  return (
    <div className="settings-switch-row">
      <div className="settings-switch-text">
        <strong>{label}</strong>
        {description && <p>{description}</p>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        className="settings-switch"
        onClick={() => onChange(!checked)}
      >
        <span className="settings-switch-knob" />
      </button>
    </div>
  );
}

export function ChoiceCard({
  selected,
  title,
  description,
  onClick,
  testId,
}: {
  selected: boolean;
  title: string;
  description?: string;
  onClick: () => void;
  testId?: string;
}) {
  return (
    <button type="button" className="choice-card" aria-pressed={selected} data-testid={testId} onClick={onClick}>
      <span className="choice-card-title">
        {title}
        {selected && <Check size={14} aria-hidden />}
      </span>
      {description && <span className="choice-card-text">{description}</span>}
    </button>
  );
}

export function SecretInput({
  label,
  field,
  state,
  onChange,
}: {
  label: string;
  field: SecretField;
  state: SecretState;
  onChange: (field: SecretField) => void;
}) {
  const id = useId();
  const typed = field.action === "replace";
  return (
    <Field label={label} htmlFor={id} hint={<span data-testid="secret-hint">{secretHint(field, state)}</span>}>
      <div className="secret-row">
        <input
          id={id}
          className="settings-input"
          type={field.visible && typed ? "text" : "password"}
          value={field.value}
          placeholder={secretPlaceholder(state)}
          autoComplete="off"
          spellCheck={false}
          data-secret-state={state}
          onFocus={() => onChange(focusSecret(field))}
          onBlur={() => onChange(blurSecret(field, state))}
          onChange={(event) => onChange(editSecret(field, event.target.value))}
        />
        <button type="button" className="qv-button" onClick={() => onChange({ ...field, visible: !field.visible })}>
          {field.visible ? <EyeOff size={14} aria-hidden /> : <Eye size={14} aria-hidden />}
          {field.visible ? "隐藏" : "显示"}
        </button>
        {field.action !== "keep" && (
          <button type="button" className="qv-button" onClick={() => onChange(undoSecret(state))}>
            <RotateCcw size={14} aria-hidden />
            撤销
          </button>
        )}
        {canClearSecret(field, state) && (
          <button type="button" className="qv-button is-danger-outline" onClick={() => onChange(clearSecret(field))}>
            <Trash2 size={14} aria-hidden />
            清空
          </button>
        )}
      </div>
    </Field>
  );
}

export interface PresetEntry {
  id: string;
  name: string;
}

export function PresetSelector({
  label,
  presets,
  activeId,
  firstUseHint,
  onSwitch,
  onCreate,
  onDelete,
}: {
  label: string;
  presets: PresetEntry[];
  activeId: string;
  firstUseHint: string;
  onSwitch: (preset: PresetEntry) => void;
  onCreate: () => void;
  onDelete: (preset: PresetEntry) => void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const active = presets.find((preset) => preset.id === activeId) ?? presets[0];

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    root.current?.querySelector<HTMLElement>('[role="option"][aria-selected="true"], [role="option"]')?.focus();
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const options = Array.from(root.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? []);
    const at = options.indexOf(document.activeElement as HTMLElement);
    const go = (index: number) => options[Math.max(0, Math.min(options.length - 1, index))]?.focus();
    if (event.key === "ArrowDown") go(at + 1);
    else if (event.key === "ArrowUp") go(at - 1);
    else if (event.key === "Home") go(0);
    else if (event.key === "End") go(options.length - 1);
    else if (event.key === "Escape") setOpen(false);
    else return;
    event.preventDefault();
  };

  return (
    <div className="preset-selector" ref={root}>
      <span className="settings-label">{label}</span>
      <div className="preset-row">
        <button
          type="button"
          className="preset-trigger"
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-controls={listId}
          onClick={() => setOpen(!open)}
        >
          <span>{active?.name || "选择预设..."}</span>
          <ChevronDown size={15} aria-hidden />
        </button>
        <button type="button" className="qv-button" onClick={onCreate}>
          <Plus size={14} aria-hidden />
          新建预设
        </button>
      </div>
      {open && (
        <div className="preset-list" role="listbox" id={listId} aria-label={label} onKeyDown={onListKey}>
          {presets.map((preset) => (
            <div key={preset.id} className="preset-option-row">
              <div
                role="option"
                tabIndex={-1}
                aria-selected={preset.id === activeId}
                className="preset-option"
                onClick={() => {
                  setOpen(false);
                  if (preset.id !== activeId) onSwitch(preset);
                }}
                onKeyDown={(event) => {
                  if (event.key !== "Enter" && event.key !== " ") return;
                  event.preventDefault();
                  setOpen(false);
                  if (preset.id !== activeId) onSwitch(preset);
                }}
              >
                <span className="preset-check">{preset.id === activeId && <Check size={14} aria-hidden />}</span>
                {preset.name}
              </div>
              <button
                type="button"
                className="qv-button is-icon is-ghost is-small"
                aria-label={`删除预设 ${preset.name}`}
                onClick={() => {
                  setOpen(false);
                  onDelete(preset);
                }}
              >
                <Trash2 size={14} aria-hidden />
              </button>
            </div>
          ))}
        </div>
      )}
      {!activeId && <p className="settings-hint">{firstUseHint}</p>}
    </div>
  );
}

export function ConnectionSummaryLine({
  provider,
  apiFormat,
  imageGeneration,
}: {
  provider?: unknown;
  apiFormat?: unknown;
  imageGeneration?: boolean;
}) {
  return (
    <div
      className="connection-summary"
      title={imageGeneration ? "OpenAI 兼容 /images 生图；保存后可测试连接" : "OpenAI 兼容聊天接口；保存后可测试连接"}
    >
      <span className="settings-label">当前连接方式</span>
      <span>{connectionSummary(provider, apiFormat, Boolean(imageGeneration))}</span>
      <span className="qv-chip">保存后可测试</span>
    </div>
  );
}

export interface TestTexts {
  title?: string;
  description?: string;
  button?: string;
}

export function TestPanel({
  texts,
  vision,
  running,
  result,
  disabledLabel,
  onRun,
}: {
  texts: TestTexts;
  vision?: boolean;
  running: boolean;
  result: ProbeResult | null;
  disabledLabel?: string;
  onRun: () => void;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const shown = useRef(false);
  // A test the user started shows its progress and result in view, above the
  // unsaved bar (the page's scroll padding keeps that room); a result that
  // was already there when the tab opened does not move the page.
  useEffect(() => {
    if (!shown.current) {
      shown.current = true;
      return;
    }
    if (running || result) panel.current?.scrollIntoView?.({ block: "nearest" });
  }, [running, result]);
  return (
    <div className="test-panel" data-testid="test-panel" ref={panel}>
      <div className="test-panel-head">
        <div>
          <strong>{texts.title ?? "连接测试"}</strong>
          <p>{texts.description ?? "验证当前配置的连通性与可用性。"}</p>
        </div>
        <button type="button" className="qv-button" disabled={running || Boolean(disabledLabel)} onClick={onRun}>
          {running && <Loader2 size={14} className="spin" aria-hidden />}
          {disabledLabel ?? texts.button ?? "测试连接"}
        </button>
      </div>
      {running ? (
        <div className="test-result is-running" role="status">
          <Loader2 size={16} className="spin" aria-hidden />
          <div>
            <strong>{vision ? "正在验证图片理解能力..." : "正在进行连接测试..."}</strong>
            <p>{vision ? "图片能力验证" : "连接探测"}</p>
          </div>
        </div>
      ) : result ? (
        <TestResultView result={result} vision={vision} />
      ) : null}
    </div>
  );
}

function TestResultView({ result, vision }: { result: ProbeResult; vision?: boolean }) {
  if (result.status === "ok") {
    return (
      <div className="test-result is-ok" role="status" data-testid="test-result">
        <CircleCheck size={16} aria-hidden />
        <div>
          <strong>
            {vision ? "图片能力已验证" : "连接成功，模型可用"} <span className="qv-chip is-success">可用</span>
          </strong>
          {result.message && <p>{result.message}</p>}
        </div>
      </div>
    );
  }
  return (
    <div className="test-result is-error" role="status" data-testid="test-result">
      <CircleAlert size={16} aria-hidden />
      <div>
        <strong>{vision ? "图片能力验证失败" : "连接测试失败"}</strong>
        {result.message && <p>{result.message}</p>}
        <p className="test-hint">{failureHint(result)}</p>
        {vision && result.details && (
          <>
            <p>期望结果：{String(result.details.expected ?? "")}</p>
            <p>实际返回：{String(result.details.actual ?? "").trim() || "空响应"}</p>
          </>
        )}
        <p className="test-code">Code: {result.code ?? "unknown"}</p>
      </div>
    </div>
  );
}

export function ModelIdField({
  label,
  value,
  placeholder,
  onChange,
  loading,
  list,
  onFetch,
}: {
  label: string;
  value: string;
  placeholder: string;
  onChange: (value: string) => void;
  loading: boolean;
  list: ModelListReply | null;
  onFetch: () => void;
}) {
  const id = useId();
  return (
    <Field label={label} htmlFor={id}>
      <div className="secret-row">
        <TextInput id={id} value={value} placeholder={placeholder} onChange={onChange} />
        <button type="button" className="qv-button" disabled={loading} onClick={onFetch}>
          {loading && <Loader2 size={14} className="spin" aria-hidden />}
          获取模型
        </button>
      </div>
      {list && <ModelChips list={list} current={value} onPick={onChange} />}
    </Field>
  );
}

function ModelChips({
  list,
  current,
  onPick,
}: {
  list: ModelListReply;
  current: string;
  onPick: (id: string) => void;
}) {
  const ids = (list.models ?? []).map((model) => model.id).filter((id) => typeof id === "string" && id);
  if (list.status !== "ok")
    return <p className="settings-hint is-error">{list.message || "获取模型列表失败，请检查端点和密钥。"}</p>;
  if (ids.length === 0) return <p className="settings-hint">端点已响应，但没有返回可选模型。</p>;
  const { shown, more } = modelChips(ids);
  return (
    <div className="model-chips" data-testid="model-chips">
      {shown.map((id) => (
        <button key={id} type="button" className="chip" aria-pressed={id === current} onClick={() => onPick(id)}>
          {id}
        </button>
      ))}
      {more > 0 && <span className="chip is-more">+{more}</span>}
    </div>
  );
}
