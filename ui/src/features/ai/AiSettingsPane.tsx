// The preferences window's "AI 文稿助手" page: the DeepSeek key, model, mode and address, the connection
// test, the official balance and the usage Movuna counted itself. Everything goes through the back end's
// AI settings commands; every answered snapshot replaces the local copy.

import { useCallback, useEffect, useState } from "react";
import { useBridge } from "../../bridge/context";
import type { AiAssistantStateSnapshot, AiUsageTotals, DeepSeekBalanceSnapshot } from "../../bridge/generated/commands";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import {
  AiUsageChangedEvent,
  ApiKeyPageUrl,
  KeyPlaceholderSample,
  OfficialBaseUrl,
  balanceText,
  connectionResult,
  connectionTone,
  formatCount,
  modelChoices,
  modelLabel,
} from "./aiSettingsLogic";
import "./ai.css";

type Busy = { kind: "idle" } | { kind: "saving" } | { kind: "testing" } | { kind: "refreshing" } | { kind: "clearing" };

const InitialConnection = "尚未测试 DeepSeek 连接";
const InitialUsage = "调用和 Token 为 Movuna 本机真实累计";

function UsageCard({ label, value }: { label: string; value: number }) {
  return (
    <div className="ai-settings__card">
      <span className="ai-settings__card-label">{label}</span>
      <strong className="ai-settings__card-value">{formatCount(value)}</strong>
    </div>
  );
}

export function AiSettingsPane({ setStatus }: PreferencesPaneProps) {
  const bridge = useBridge();
  const { invoke } = bridge;
  const [snapshot, setSnapshot] = useState<AiAssistantStateSnapshot | null>(null);
  const [loadError, setLoadError] = useState("");
  const [keyInput, setKeyInput] = useState("");
  const [models, setModels] = useState<string[]>([]);
  const [balance, setBalance] = useState<DeepSeekBalanceSnapshot | null>(null);
  const [busy, setBusy] = useState<Busy>({ kind: "idle" });
  const [error, setError] = useState("");
  const [connection, setConnection] = useState(InitialConnection);
  const [usageStatus, setUsageStatus] = useState(InitialUsage);

  useEffect(() => {
    let live = true;
    invoke("load_ai_assistant_state", {})
      .then((loaded) => live && setSnapshot(loaded))
      .catch((failure: unknown) => live && setLoadError(String(failure)));
    return () => {
      live = false;
    };
  }, [invoke]);

  // A request ended in the main window: its counted usage shows at once, and edits not yet saved here
  // stay as they are.
  useEffect(
    () =>
      bridge.listen(AiUsageChangedEvent, () => {
        invoke("load_ai_assistant_state", {})
          .then((loaded) => setSnapshot((current) => (current ? { ...current, usage: loaded.usage } : loaded)))
          .catch(() => undefined);
      }),
    [bridge, invoke],
  );

  const edit = (patch: Partial<AiAssistantStateSnapshot>) => setSnapshot((current) => (current ? { ...current, ...patch } : current));

  // Saves the typed key (if any), then the edited preferences; answers the stored snapshot.
  const saveStep = useCallback(async (): Promise<AiAssistantStateSnapshot> => {
    if (!snapshot) throw "AI 设置尚未读取完成";
    let current = snapshot;
    if (keyInput.trim() !== "") {
      const reply = await invoke("save_deepseek_api_key", { apiKey: keyInput });
      current = {
        ...reply,
        baseUrl: snapshot.baseUrl,
        selectedModel: snapshot.selectedModel,
        mode: snapshot.mode,
        privacyAcknowledged: snapshot.privacyAcknowledged,
        prompts: snapshot.prompts,
        customPresets: snapshot.customPresets,
      };
      setSnapshot(current);
      setKeyInput("");
    }
    const saved = await invoke("save_ai_assistant_preferences", {
      request: {
        baseUrl: current.baseUrl,
        selectedModel: current.selectedModel,
        mode: current.mode,
        privacyAcknowledged: current.privacyAcknowledged,
        prompts: current.prompts,
        customPresets: current.customPresets,
      },
    });
    setSnapshot(saved);
    return saved;
  }, [invoke, keyInput, snapshot]);

  const save = async () => {
    setBusy({ kind: "saving" });
    setError("");
    try {
      await saveStep();
      setStatus("AI 文稿助手设置已保存");
    } catch (failure) {
      setError(String(failure));
    } finally {
      setBusy({ kind: "idle" });
    }
  };

  const clearKey = async () => {
    setBusy({ kind: "clearing" });
    setError("");
    try {
      setSnapshot(await invoke("save_deepseek_api_key", { apiKey: "" }));
      setKeyInput("");
      setModels([]);
      setBalance(null);
      setConnection("尚未配置 DeepSeek API Key");
      setStatus("DeepSeek API Key 已从本机安全凭据文件清除");
    } catch (failure) {
      setError(String(failure));
    } finally {
      setBusy({ kind: "idle" });
    }
  };

  const testConnection = async () => {
    setBusy({ kind: "testing" });
    setError("");
    setConnection("正在连接 DeepSeek…");
    try {
      const saved = await saveStep();
      const [readModels, readBalance] = await Promise.all([invoke("get_deepseek_models", {}), invoke("get_deepseek_balance", {})]);
      setModels(readModels);
      setBalance(readBalance);
      setConnection(connectionResult(readModels, saved.selectedModel));
      setUsageStatus(readBalance.isAvailable ? "官方余额已刷新" : "DeepSeek 当前余额不足");
    } catch (failure) {
      setConnection(String(failure));
      setError(String(failure));
    } finally {
      setBusy({ kind: "idle" });
    }
  };

  const refreshUsage = async () => {
    setBusy({ kind: "refreshing" });
    setError("");
    setUsageStatus("正在读取 DeepSeek 官方余额…");
    try {
      await saveStep();
      const [readBalance, loaded] = await Promise.all([invoke("get_deepseek_balance", {}), invoke("load_ai_assistant_state", {})]);
      setBalance(readBalance);
      setSnapshot(loaded);
      setUsageStatus(
        readBalance.isAvailable ? "官方余额已刷新；调用和 Token 为 Movuna 本机真实累计" : "DeepSeek 当前余额不足；本机调用统计仍可查看",
      );
    } catch (failure) {
      setUsageStatus(`${String(failure)}；本机调用统计仍可查看`);
      setError(String(failure));
      invoke("load_ai_assistant_state", {})
        .then(setSnapshot)
        .catch(() => undefined);
    } finally {
      setBusy({ kind: "idle" });
    }
  };

  const openKeyPage = () => {
    invoke("open_external_link", { target: ApiKeyPageUrl }).catch((failure: unknown) => setError(String(failure)));
  };

  if (!snapshot) {
    return <div className="ai-settings ai-settings--loading">{loadError || "正在读取本机 AI 设置…"}</div>;
  }

  const isBusy = busy.kind !== "idle";
  const cannotQuery = isBusy || (!snapshot.apiKeySaved && keyInput.trim() === "");
  const today: AiUsageTotals = snapshot.usage.today;
  const recent: AiUsageTotals = snapshot.usage.recent30Days;
  const tone = connectionTone(connection);

  return (
    <div className="ai-settings">
      <section className="ai-settings__group" aria-label="DeepSeek 连接">
        <h3>DeepSeek 连接</h3>
        <p className="ai-settings__note">
          API Key 只保存在本机权限为 0600 的 credentials.json，不写入钥匙串、UserDefaults 或 Movuna 文件。
        </p>
        <label className="ai-settings__row">
          <span>API Key</span>
          <input
            type="password"
            autoComplete="off"
            aria-label="DeepSeek API Key"
            value={keyInput}
            placeholder={snapshot.apiKeySaved ? "已安全保存；输入新 Key 可替换" : KeyPlaceholderSample}
            onChange={(event) => setKeyInput(event.target.value)}
          />
          <button type="button" onClick={openKeyPage}>
            获取 API
          </button>
        </label>
        <label className="ai-settings__row">
          <span>模型选择</span>
          <select aria-label="模型选择" value={snapshot.selectedModel} onChange={(event) => edit({ selectedModel: event.target.value })}>
            {modelChoices(models, snapshot.selectedModel).map((id) => (
              <option key={id} value={id}>
                {modelLabel(id)}
              </option>
            ))}
          </select>
        </label>
        <label className="ai-settings__row">
          <span>默认模式</span>
          <select aria-label="默认模式" value={snapshot.mode} onChange={(event) => edit({ mode: event.target.value })}>
            <option value="speed">速度优先</option>
            <option value="quality">质量优先</option>
          </select>
        </label>
        <details className="ai-settings__advanced">
          <summary>高级设置</summary>
          <label className="ai-settings__row">
            <span>Base URL</span>
            <input type="text" aria-label="Base URL" value={snapshot.baseUrl} onChange={(event) => edit({ baseUrl: event.target.value })} />
          </label>
          <p className="ai-settings__note">官方默认地址：{OfficialBaseUrl}</p>
          {snapshot.apiKeySaved && (
            <button type="button" disabled={isBusy} onClick={() => void clearKey()}>
              清除 Key
            </button>
          )}
        </details>
        <div className="ai-settings__actions">
          <button type="button" disabled={isBusy} onClick={() => void save()}>
            保存配置
          </button>
          <button type="button" disabled={cannotQuery} onClick={() => void testConnection()}>
            {busy.kind === "testing" ? "测试中…" : "测试连接"}
          </button>
        </div>
        <p className={`ai-settings__status ai-settings__status--${tone}`} role="status">
          {connection}
        </p>
      </section>

      <section className="ai-settings__group" aria-label="用量信息">
        <h3>用量信息</h3>
        <p className="ai-settings__note">官方接口提供实时余额；调用次数与 Token 从 Movuna 6.56 起按每次接口返回的 usage 在本机累计。</p>
        <div className="ai-settings__row">
          <span>DeepSeek 官方余额</span>
          <span className="ai-settings__balance">{balanceText(balance)}</span>
          {balance && (
            <span className={`ai-settings__badge ai-settings__badge--${balance.isAvailable ? "ok" : "low"}`}>
              {balance.isAvailable ? "当前可正常调用" : "当前余额不足"}
            </span>
          )}
          <button type="button" disabled={cannotQuery} onClick={() => void refreshUsage()}>
            {busy.kind === "refreshing" ? "刷新中…" : "刷新用量"}
          </button>
        </div>
        <h4>今日</h4>
        <div className="ai-settings__cards" aria-label="今日">
          <UsageCard label="API 请求" value={today.requestCount} />
          <UsageCard label="输入 Token" value={today.promptTokens} />
          <UsageCard label="输出 Token" value={today.completionTokens} />
          <UsageCard label="总 Token" value={today.totalTokens} />
        </div>
        <h4>近 30 天本机累计</h4>
        <div className="ai-settings__cards" aria-label="近 30 天本机累计">
          <UsageCard label="API 请求" value={recent.requestCount} />
          <UsageCard label="总 Token" value={recent.totalTokens} />
          <UsageCard label="缓存命中 Token" value={recent.cacheHitTokens} />
          <UsageCard label="思考 Token" value={recent.reasoningTokens} />
        </div>
        <p className="ai-settings__status">{usageStatus}</p>
        <p className="ai-settings__note">DeepSeek 官方控制台的历史费用和按 API Key 明细仍以官方“用量信息”页面及导出数据为准。</p>
      </section>

      <section className="ai-settings__group" aria-label="隐私与费用">
        <h3>隐私与费用</h3>
        <p>文稿只有主动使用 AI 功能时才会发送至 DeepSeek。</p>
        <ul className="ai-settings__points">
          <li>✋ Movuna 启动、打开视频、播放视频或本地编辑时都不会上传文稿。</li>
          <li>▣ 不记录完整请求正文、完整模型回复或 reasoning_content。</li>
          <li>▱ 费用由你的 DeepSeek 账户承担；余额不足时只提示错误，不修改任何文稿。</li>
        </ul>
        <p className="ai-settings__note">首次真正发送文稿前，软件还会再次显示隐私确认。</p>
      </section>

      {error && (
        <p className="ai-settings__error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
