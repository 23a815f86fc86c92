// The assistant pane's compact settings: the key, the service address and model, the models and balance
// read from the service, and the usage Movuna counted itself. The preferences page holds the full set.

import { useEffect, useState } from "react";
import type { AiAssistantStateSnapshot, DeepSeekBalanceSnapshot } from "../../bridge/generated/commands";
import { balanceWord } from "./aiPaneLogic";
import { ApiKeyPageUrl, KeyPlaceholderSample } from "./aiSettingsLogic";

type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

interface Props {
  snapshot: AiAssistantStateSnapshot | null;
  invoke: Invoke;
  // Saves the full preferences with the change applied; rejects with the back end's sentence.
  savePreferences: (change: Partial<AiAssistantStateSnapshot>) => Promise<void>;
  replaceSnapshot: (snapshot: AiAssistantStateSnapshot) => void;
  say: (text: string) => void;
  fail: (text: string) => void;
}

const errorText = (error: unknown) => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));

export function AiSettingsCard({ snapshot, invoke, savePreferences, replaceSnapshot, say, fail }: Props) {
  const [keyInput, setKeyInput] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [model, setModel] = useState("");
  const [models, setModels] = useState<string[]>([]);
  const [balance, setBalance] = useState<DeepSeekBalanceSnapshot | null>(null);
  const [working, setWorking] = useState(false);
  useEffect(() => {
    setBaseUrl(snapshot?.baseUrl ?? "");
    setModel(snapshot?.selectedModel ?? "");
  }, [snapshot?.baseUrl, snapshot?.selectedModel]);

  const run = async (step: () => Promise<void>) => {
    setWorking(true);
    try {
      await step();
    } catch (failure) {
      fail(errorText(failure));
    } finally {
      setWorking(false);
    }
  };

  const saveKey = () =>
    run(async () => {
      const clearing = keyInput === "";
      replaceSnapshot((await invoke("save_deepseek_api_key", { apiKey: keyInput })) as AiAssistantStateSnapshot);
      setKeyInput("");
      say(clearing ? "DeepSeek Key 已清除" : "DeepSeek Key 已保存到系统安全存储");
    });

  const saveSettings = () =>
    run(async () => {
      await savePreferences({ baseUrl, selectedModel: model });
      say("AI 设置已保存");
    });

  const readModelsAndBalance = () =>
    run(async () => {
      const [read, money] = await Promise.all([invoke("get_deepseek_models", {}), invoke("get_deepseek_balance", {})]);
      setModels(read as string[]);
      setBalance(money as DeepSeekBalanceSnapshot);
    });

  const openKeyPage = () => invoke("open_external_link", { target: ApiKeyPageUrl }).catch((failure: unknown) => fail(errorText(failure)));

  const usage = snapshot?.usage;
  const locked = working || !snapshot;
  return (
    <details className="ai-settings-card">
      <summary>连接、模型与本机用量</summary>
      <div className="ai-settings-card__body">
        <div className="ai-settings-card__row">
          <input
            type="password"
            aria-label="DeepSeek API Key"
            autoComplete="off"
            value={keyInput}
            placeholder={snapshot?.apiKeySaved ? "已保存；输入新 Key 可替换" : KeyPlaceholderSample}
            onChange={(e) => setKeyInput(e.target.value)}
          />
          <button type="button" disabled={locked} onClick={() => void saveKey()}>
            {keyInput === "" ? "清除 Key" : "保存到系统安全存储"}
          </button>
          <button type="button" onClick={() => void openKeyPage()}>
            获取 API
          </button>
        </div>
        <div className="ai-settings-card__row">
          <label>
            Base URL
            <input aria-label="Base URL" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
          </label>
          <label>
            模型
            <input aria-label="模型" list="ai-pane-models" value={model} onChange={(e) => setModel(e.target.value)} />
          </label>
          <datalist id="ai-pane-models">
            {models.map((id) => (
              <option key={id} value={id} />
            ))}
          </datalist>
          <button type="button" disabled={locked} onClick={() => void saveSettings()}>
            保存设置
          </button>
          <button type="button" disabled={locked} onClick={() => void readModelsAndBalance()}>
            读取模型与余额
          </button>
        </div>
        <div className="ai-settings-card__usage">
          <span>今日：{usage?.today.totalTokens ?? 0} Token</span>
          <span>30 天：{usage?.recent30Days.totalTokens ?? 0} Token</span>
          <span>本机累计：{usage?.allTime.totalTokens ?? 0} Token</span>
          <span>请求：{usage?.allTime.requestCount ?? 0} 次</span>
          <span>余额：{balanceWord(balance)}</span>
        </div>
      </div>
    </details>
  );
}
