// The "语音转写" pane of the preferences window: the default speech method, the local SenseVoice model
// and the user's own cloud speech accounts. Credentials are stored at once through the credential
// commands and never kept in the draft settings; the pane only shows whether each one is saved.

import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/context";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import {
  asModelStatus,
  clampAliyunSize,
  clampCloudTimeout,
  clampFrameInterval,
  compatHint,
  errorText,
  formatModelSize,
  methodPatch,
  NothingSaved,
  Providers,
  type CredentialStatus,
  type ModelStatus,
} from "./speechSettings";
import "./transcription.css";

const ProgressEvent = "movuna-sensevoice-model-progress";

// The label with "（已保存）" right after it, on the same line.
function SavedLabel({ text, saved }: { text: string; saved: boolean }) {
  return (
    <span>
      <span>
        {text}
        {saved && <span className="speech-saved">（已保存）</span>}
      </span>
    </span>
  );
}

// A number field that keeps what is typed and writes the clamped value when the user leaves it.
function NumberField(props: { label: string; value: number; clamp: (typed: string) => number; onCommit: (v: number) => void; step: string }) {
  const [draft, setDraft] = useState(String(props.value));
  useEffect(() => setDraft(String(props.value)), [props.value]);
  const commit = () => {
    const v = props.clamp(draft);
    setDraft(String(v));
    if (v !== props.value) props.onCommit(v);
  };
  return (
    <label className="speech-row">
      <span>{props.label}</span>
      <input
        type="number"
        step={props.step}
        aria-label={props.label}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
        }}
      />
    </label>
  );
}

export function TranscriptionPane({ settings, update }: PreferencesPaneProps) {
  const bridge = useBridge();
  const [credentials, setCredentials] = useState<CredentialStatus>(NothingSaved);
  const [model, setModel] = useState<ModelStatus | null>(null);
  const [volcAppId, setVolcAppId] = useState("");
  const [volcToken, setVolcToken] = useState("");
  const [xfyunAppId, setXfyunAppId] = useState("");
  const [xfyunApiKey, setXfyunApiKey] = useState("");
  const [xfyunApiSecret, setXfyunApiSecret] = useState("");
  const [aliyunModelName, setAliyunModelName] = useState("");
  const [aliyunEndpoint, setAliyunEndpoint] = useState("");
  const [aliyunSize, setAliyunSize] = useState(8);
  const [message, setMessage] = useState("");
  const [aliyunMessage, setAliyunMessage] = useState("");
  const [busy, setBusy] = useState(false);
  // The DashScope key is read only when saving; it never lives in the pane's state.
  const dashScopeKey = useRef<HTMLInputElement>(null);

  const applyCredentials = (value: unknown) => {
    const status = { ...NothingSaved, ...(value as Partial<CredentialStatus>) };
    setCredentials(status);
    return status;
  };

  useEffect(() => {
    let live = true;
    bridge
      .invoke("get_cloud_credential_status", {})
      .then((value) => {
        if (!live) return;
        const status = applyCredentials(value);
        setAliyunModelName(status.aliyunCustomModelName ?? "");
        setAliyunEndpoint(status.aliyunEndpoint ?? "");
        setAliyunSize(clampAliyunSize(status.aliyunMaxFileSizeMb));
      })
      .catch(() => {
        if (live) setCredentials(NothingSaved);
      });
    bridge
      .invoke("get_sensevoice_model_status", {})
      .then((value) => {
        if (live) setModel(asModelStatus(value));
      })
      .catch((error) => {
        if (live) setMessage(errorText(error));
      });
    const stop = bridge.listen(ProgressEvent, (payload) => {
      const status = asModelStatus(payload);
      if (status) setModel(status);
    });
    return () => {
      live = false;
      stop();
    };
  }, [bridge]);

  const modelAction = async (name: "start_sensevoice_model_download" | "update_sensevoice_model" | "cancel_sensevoice_model_download", note?: string) => {
    try {
      const status = asModelStatus(await bridge.invoke(name, {}));
      if (status) setModel(status);
      if (note) setMessage(note);
    } catch (error) {
      setMessage(errorText(error));
    }
  };

  const openModelFolder = async () => {
    if (!model?.directoryPath) return;
    try {
      await bridge.invoke("open_path_in_explorer", { path: model.directoryPath, selectFile: true });
    } catch (error) {
      setMessage(errorText(error));
    }
  };

  const store = async (key: string, value: string) => applyCredentials(await bridge.invoke("set_cloud_credential", { key, value }));

  const saveVolc = async () => {
    setBusy(true);
    try {
      if (volcAppId.trim()) {
        await store("customVolcAppID", volcAppId);
        setVolcAppId("");
      }
      if (volcToken.trim()) {
        await store("customVolcAccessToken", volcToken);
        setVolcToken("");
      }
      setMessage("自备 API 已安全保存");
    } catch (error) {
      setMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const saveXfyun = async () => {
    setBusy(true);
    try {
      const fields: Array<[string, string, (v: string) => void]> = [
        ["xfyun.appid", xfyunAppId, setXfyunAppId],
        ["xfyun.apiKey", xfyunApiKey, setXfyunApiKey],
        ["xfyun.apiSecret", xfyunApiSecret, setXfyunApiSecret],
      ];
      for (const [key, value, clear] of fields) {
        if (!value.trim()) continue;
        await store(key, value);
        clear("");
      }
      setAliyunMessage("讯飞配置已安全保存");
    } catch (error) {
      setAliyunMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const testConnection = async () => {
    setBusy(true);
    setMessage("正在测试连接…");
    try {
      const snapshot = (await bridge.invoke("inspect_speech_cloud_preflight_command", { mode: "custom" })) as {
        ready?: boolean;
        statusText?: string;
      };
      if (!snapshot.ready) {
        setMessage(snapshot.statusText ?? "");
        return;
      }
      setMessage(String(await bridge.invoke("test_speech_cloud_connection_command", { mode: "custom" })));
    } catch (error) {
      setMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  // Stores the key (when typed), the model name, the endpoint and the size; true when all went through.
  const saveAliyun = async (): Promise<boolean> => {
    const key = dashScopeKey.current?.value ?? "";
    try {
      if (key.trim()) await store("aliyun.dashscope.apiKey", key);
      await store("aliyun.funasr.customModelName", aliyunModelName);
      await store("aliyun.funasr.endpoint", aliyunEndpoint);
      await store("aliyun.funasr.maxFileSizeMB", String(aliyunSize));
      if (dashScopeKey.current) dashScopeKey.current.value = "";
      setAliyunMessage("阿里 FunASR 配置已安全保存");
      return true;
    } catch (error) {
      setAliyunMessage(errorText(error));
      return false;
    }
  };

  const testAliyun = async () => {
    setBusy(true);
    try {
      if (!(await saveAliyun())) return;
      setAliyunMessage(String(await bridge.invoke("test_aliyun_funasr_config", { model: settings.aliyunCloudModel })));
    } catch (error) {
      setAliyunMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const clearAliyunKey = async () => {
    setBusy(true);
    try {
      await store("aliyun.dashscope.apiKey", "");
      if (dashScopeKey.current) dashScopeKey.current.value = "";
      setAliyunMessage("阿里 DashScope API Key 已清空");
    } catch (error) {
      setAliyunMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const method = settings.transcriptionMode === "local" ? "local" : "cloud";
  const downloading = model?.downloadInProgress === true;
  const ready = model?.isReady === true;

  return (
    <div className="speech-pane" data-testid="transcription-pane">
      <section className="speech-section">
        <h3>1. 默认语音转写方式</h3>
        <p className="speech-note">这是点击“跟随当前默认设置”时使用的方案，单次识别时仍可临时改选。</p>
        <div className="speech-methods" role="radiogroup" aria-label="默认语音转写方式">
          <button type="button" role="radio" aria-checked={method === "local"} className="speech-method" onClick={() => update(methodPatch("local", settings))}>
            <strong>本地模型</strong>
            <span>免费，但速度较慢、准确率相对低，并会占用较多 CPU</span>
          </button>
          <button type="button" role="radio" aria-checked={method === "cloud"} className="speech-method" onClick={() => update(methodPatch("cloud", settings))}>
            <strong>云端模型－自备 API</strong>
            <span>速度快、准确率高，需要自行申请并填写 API</span>
          </button>
        </div>
      </section>

      <section className="speech-section">
        <h3>2. 本地模型设置</h3>
        <p className="speech-note">免费且不需要 API，适合隐私内容或暂时没有网络；速度和准确率取决于电脑性能与模型大小。</p>
        <div className="speech-model" data-testid="speech-model-status">
          <div>
            <strong className={ready ? "speech-ok" : ""}>SenseVoiceSmall INT8</strong>{" "}
            <span>{ready ? `正常（${model?.source || "App 内置"}）` : "模型尚未准备好"}</span>
          </div>
          <div>{model ? model.statusText : "正在检测 SenseVoiceSmall 模型…"}</div>
          <div>
            更新通道：官方稳定通道 · 插件文件大小：{ready && model?.modelSizeBytes != null ? formatModelSize(model.modelSizeBytes) : "未安装"}
          </div>
          <div>sherpa-onnx · CPU / ONNX Runtime · Silero VAD · ITN · 原生标点 · 分段时间戳 · 不经过 AI 修改</div>
        </div>
        <label className="speech-row">
          <span>同时识别任务数</span>
          <select aria-label="同时识别任务数" value={String(settings.maxConcurrentJobs)} onChange={(e) => update({ maxConcurrentJobs: Number(e.target.value) })}>
            {[1, 2, 3, 4, 5].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <p className="speech-note">电脑容易发热或卡顿时，请把同时识别任务数调低。</p>
        <div className="speech-buttons">
          {!ready && (
            <button type="button" onClick={() => void modelAction("start_sensevoice_model_download")}>
              下载并校验模型
            </button>
          )}
          <button
            type="button"
            disabled={downloading}
            onClick={() => void modelAction("update_sensevoice_model", "已开始从官方稳定通道检查并更新 SenseVoiceSmall，完成后会自动校验。")}
          >
            检查并更新
          </button>
          <button type="button" disabled={!model?.directoryPath} onClick={() => void openModelFolder()}>
            打开插件位置
          </button>
          {downloading && (
            <button type="button" onClick={() => void modelAction("cancel_sensevoice_model_download")}>
              取消更新
            </button>
          )}
        </div>
      </section>

      <section className="speech-section">
        <h3>3. 云端模型－自备 API</h3>
        <p className="speech-note">速度快、准确率高；需要你自己向服务商申请 API。密钥只保存在这台电脑上，不会写入设置或日志。</p>
        <label className="speech-row">
          <span>云识别厂商</span>
          <select aria-label="云识别厂商" value={settings.cloudProvider} onChange={(e) => update({ cloudProvider: e.target.value })}>
            {Providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
        {settings.cloudProvider === "volcengine" && (
          <>
            <label className="speech-row">
              <SavedLabel text="App ID" saved={credentials.customVolcAppIdSaved} />
              <input aria-label="App ID" autoComplete="off" value={volcAppId} onChange={(e) => setVolcAppId(e.target.value)} />
            </label>
            <label className="speech-row">
              <SavedLabel text="Access Token / API Key" saved={credentials.customVolcAccessTokenSaved} />
              <input aria-label="Access Token / API Key" type="password" autoComplete="off" value={volcToken} onChange={(e) => setVolcToken(e.target.value)} />
            </label>
            <div className="speech-buttons">
              <button type="button" disabled={busy} onClick={() => void saveVolc()}>
                保存自备 API
              </button>
              <button type="button" disabled={busy} onClick={() => void testConnection()}>
                测试连接
              </button>
            </div>
          </>
        )}
        {settings.cloudProvider !== "volcengine" && (
          <div className="speech-buttons">
            <button type="button" disabled={busy} onClick={() => void testConnection()}>
              测试连接
            </button>
          </div>
        )}
        <p className="speech-message" role="status" data-testid="speech-message">
          {message}
        </p>
        <details className="speech-block" open={settings.cloudProvider !== "volcengine"}>
          <summary>讯飞 / 阿里兼容配置</summary>
          <p className="speech-note">{compatHint(settings.cloudProvider)}</p>
          <label className="speech-row">
            <SavedLabel text="讯飞 App ID" saved={credentials.customXfyunAppIdSaved} />
            <input aria-label="讯飞 App ID" autoComplete="off" value={xfyunAppId} onChange={(e) => setXfyunAppId(e.target.value)} />
          </label>
          <label className="speech-row">
            <SavedLabel text="讯飞 API Key" saved={credentials.customXfyunApiKeySaved} />
            <input aria-label="讯飞 API Key" type="password" autoComplete="off" value={xfyunApiKey} onChange={(e) => setXfyunApiKey(e.target.value)} />
          </label>
          <label className="speech-row">
            <SavedLabel text="讯飞 API Secret" saved={credentials.customXfyunApiSecretSaved} />
            <input aria-label="讯飞 API Secret" type="password" autoComplete="off" value={xfyunApiSecret} onChange={(e) => setXfyunApiSecret(e.target.value)} />
          </label>
          <div className="speech-buttons">
            <button type="button" disabled={busy} onClick={() => void saveXfyun()}>
              保存讯飞配置
            </button>
          </div>
          <label className="speech-row">
            <SavedLabel text="DashScope API Key" saved={credentials.aliyunDashScopeApiKeySaved} />
            <input aria-label="DashScope API Key" type="password" autoComplete="new-password" ref={dashScopeKey} defaultValue="" />
          </label>
          <label className="speech-row">
            <span>阿里 Endpoint</span>
            <input aria-label="阿里 Endpoint" autoComplete="off" value={aliyunEndpoint} onChange={(e) => setAliyunEndpoint(e.target.value)} />
          </label>
          <div className="speech-buttons">
            <button type="button" disabled={busy} onClick={() => void saveAliyun()}>
              保存阿里配置
            </button>
            <button type="button" disabled={busy} onClick={() => void testAliyun()}>
              测试阿里配置
            </button>
            <button type="button" disabled={busy} onClick={() => void clearAliyunKey()}>
              清空阿里 Key
            </button>
          </div>
          <p className="speech-message" role="status" data-testid="speech-aliyun-message">
            {aliyunMessage}
          </p>
        </details>
        <details className="speech-block">
          <summary>OCR 与兼容参数</summary>
          <label className="speech-row">
            <span>
              启用识别画面字幕
              <small>关闭后不会再把视频加入画面字幕识别队列。</small>
            </span>
            <input type="checkbox" aria-label="启用识别画面字幕" checked={settings.enableOCR} onChange={(e) => update({ enableOCR: e.target.checked })} />
          </label>
          <NumberField label="抽帧间隔（秒）" step="0.1" value={settings.ocrFrameIntervalSeconds} clamp={clampFrameInterval} onCommit={(v) => update({ ocrFrameIntervalSeconds: v })} />
          <NumberField label="云识别超时（秒）" step="1" value={settings.cloudTimeoutSeconds} clamp={clampCloudTimeout} onCommit={(v) => update({ cloudTimeoutSeconds: v })} />
        </details>
      </section>
    </div>
  );
}
