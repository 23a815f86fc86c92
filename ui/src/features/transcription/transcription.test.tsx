import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { BridgeProvider } from "../../bridge/context";
import type { AppSettings } from "../../bridge/generated/commands";
import { fakeBridge, flush, makeState } from "../../testing/fakeBridge";
import { TranscriptionPane } from "./TranscriptionPane";
import { clampAliyunSize, clampCloudTimeout, clampFrameInterval, formatModelSize, methodPatch } from "./speechSettings";

afterEach(cleanup);

describe("speech pane number rules", () => {
  it("clamps the frame interval, the cloud time-out and the Aliyun size", () => {
    const frames: Array<[string, number]> = [["0.05", 0.2], ["12", 10], ["0.46", 0.5], ["abc", 0.2], ["2.25", 2.3], ["1", 1]];
    for (const [typed, stored] of frames) expect([typed, clampFrameInterval(typed)]).toEqual([typed, stored]);
    const timeouts: Array<[string, number]> = [["20", 30], ["1801.4", 1800], ["x", 30], ["600.6", 601]];
    for (const [typed, stored] of timeouts) expect([typed, clampCloudTimeout(typed)]).toEqual([typed, stored]);
    const sizes: Array<[unknown, number]> = [[0, 1], [25, 10], ["", 8], [undefined, 8], [9, 9]];
    for (const [given, mb] of sizes) expect([given, clampAliyunSize(given)]).toEqual([given, mb]);
    const bytes: Array<[number, string]> = [[999, "999 B"], [1000, "1.0 KB"], [239_233_841, "239.2 MB"], [1_500_000_000, "1.5 GB"]];
    for (const [n, text] of bytes) expect([n, formatModelSize(n)]).toEqual([n, text]);
  });

  it("writes the method keys, the cloud one with the current provider", () => {
    const settings = makeState().settings as AppSettings;
    expect(methodPatch("cloud", { ...settings, cloudProvider: "xfyun" })).toEqual({
      transcriptionMode: "cloud",
      cloudRecognitionChoice: "xfyun",
      cloudFallbackToLocal: false,
    });
    expect(methodPatch("local", settings)).toEqual({ transcriptionMode: "local", cloudFallbackToLocal: false });
  });
});

type Status = Record<string, unknown>;

function setup(overrides: Partial<AppSettings> = {}, handlers: Record<string, unknown> = {}) {
  const stored: Record<string, string> = { "volc.appid": "saved-app" };
  const status = (): Status => ({
    customVolcAppIdSaved: !!stored["volc.appid"],
    customVolcAccessTokenSaved: !!stored["volc.token"],
    customXfyunAppIdSaved: !!stored["xfyun.appid"],
    customXfyunApiKeySaved: false,
    customXfyunApiSecretSaved: false,
    aliyunDashScopeApiKeySaved: !!stored["aliyun.dashscope.apiKey"],
    aliyunCustomModelName: stored["aliyun.funasr.customModelName"] ?? "",
    aliyunEndpoint: stored["aliyun.funasr.endpoint"] ?? "https://dash.test/api/v1/services/audio/asr/transcription",
    aliyunMaxFileSizeMb: 8,
  });
  const aliases: Record<string, string> = { customVolcAppID: "volc.appid", customVolcAccessToken: "volc.token" };
  const fake = fakeBridge({
    get_cloud_credential_status: () => status(),
    set_cloud_credential: (args: unknown) => {
      const { key, value } = args as { key: string; value: string };
      stored[aliases[key] ?? key] = value.trim();
      return status();
    },
    get_sensevoice_model_status: { isReady: false, source: "", statusText: "未找到模型文件", modelSizeBytes: 0, downloadInProgress: false, directoryPath: "" },
    ...handlers,
  });
  const base = { ...(makeState().settings as AppSettings), cloudProvider: "volcengine", transcriptionMode: "local", ...overrides };
  const patches: Array<Partial<AppSettings>> = [];
  function Host() {
    const [settings, setSettings] = useState<AppSettings>(base);
    return (
      <BridgeProvider bridge={fake.bridge}>
        <TranscriptionPane
          settings={settings}
          state={null}
          setStatus={() => undefined}
          runAction={async (_l, call) => void (await call())}
          update={(patch) => {
            patches.push(patch);
            setSettings((s) => ({ ...s, ...patch }));
          }}
        />
      </BridgeProvider>
    );
  }
  render(<Host />);
  return { fake, stored, patches };
}

describe("speech pane", () => {
  it("saves only the filled Volcengine fields and clears them; a second press stores nothing", async () => {
    const { fake, stored } = setup();
    await act(flush);
    expect(screen.getByText("App ID").textContent).toContain("（已保存）");
    fireEvent.change(screen.getByLabelText("Access Token / API Key"), { target: { value: " tok " } });
    await act(async () => fireEvent.click(screen.getByText("保存自备 API")));
    await act(flush);
    expect(fake.callsOf("set_cloud_credential")).toEqual([{ key: "customVolcAccessToken", value: " tok " }]);
    expect(stored["volc.appid"]).toBe("saved-app");
    expect((screen.getByLabelText("Access Token / API Key") as HTMLInputElement).value).toBe("");
    expect(screen.getByText("Access Token / API Key").textContent).toContain("（已保存）");
    await act(async () => fireEvent.click(screen.getByText("保存自备 API")));
    await act(flush);
    expect(fake.callsOf("set_cloud_credential")).toHaveLength(1);
  });

  it("stores the Aliyun block, keeps a saved key when the field is empty, and shows the test's sentence", async () => {
    const { fake, stored } = setup(
      { cloudProvider: "aliyunFunASR", aliyunCloudModel: "fun-asr" },
      { test_aliyun_funasr_config: "阿里云配置已保存（模型：fun-asr，文件上限：8 MB），实际可用性将在转写小文件时验证。" },
    );
    await act(flush);
    stored["aliyun.dashscope.apiKey"] = "sk-old";
    fireEvent.change(screen.getByLabelText("阿里 Endpoint"), { target: { value: "http://127.0.0.1:9/x" } });
    await act(async () => fireEvent.click(screen.getByText("保存阿里配置")));
    await act(flush);
    expect(fake.callsOf("set_cloud_credential").map((a) => (a as { key: string }).key)).toEqual([
      "aliyun.funasr.customModelName",
      "aliyun.funasr.endpoint",
      "aliyun.funasr.maxFileSizeMB",
    ]);
    expect(stored["aliyun.dashscope.apiKey"]).toBe("sk-old");
    expect(stored["aliyun.funasr.maxFileSizeMB"]).toBe("8");
    expect(screen.getByTestId("speech-aliyun-message").textContent).toBe("阿里 FunASR 配置已安全保存");

    const key = screen.getByLabelText("DashScope API Key") as HTMLInputElement;
    fireEvent.change(key, { target: { value: "sk-new" } });
    await act(async () => fireEvent.click(screen.getByText("测试阿里配置")));
    await act(flush);
    expect(stored["aliyun.dashscope.apiKey"]).toBe("sk-new");
    expect(key.value).toBe("");
    // The mark follows the label in the same inline run, as the window shows it.
    expect(screen.getByText("DashScope API Key").textContent).toBe("DashScope API Key（已保存）");
    expect(fake.callsOf("test_aliyun_funasr_config")).toEqual([{ model: "fun-asr" }]);
    expect(screen.getByTestId("speech-aliyun-message").textContent).toContain("fun-asr");
    expect(document.body.textContent).not.toContain("sk-new");

    await act(async () => fireEvent.click(screen.getByText("清空阿里 Key")));
    await act(flush);
    expect(stored["aliyun.dashscope.apiKey"]).toBe("");
    expect(screen.getByTestId("speech-aliyun-message").textContent).toBe("阿里 DashScope API Key 已清空");
    expect(screen.getByText("DashScope API Key").textContent).toBe("DashScope API Key");
  });

  it("tests the connection only when the snapshot is ready", async () => {
    let ready = false;
    const { fake } = setup(
      {},
      {
        inspect_speech_cloud_preflight_command: () => ({ mode: "custom", provider: "volcengine", ready, statusText: ready ? "ok" : "自备火山 API 缺少 App ID 或 Access Token。" }),
        test_speech_cloud_connection_command: () => {
          throw "火山 API 鉴权失败：HTTP 401 denied";
        },
      },
    );
    await act(flush);
    await act(async () => fireEvent.click(screen.getByText("测试连接")));
    await act(flush);
    expect(screen.getByTestId("speech-message").textContent).toBe("自备火山 API 缺少 App ID 或 Access Token。");
    expect(fake.callsOf("test_speech_cloud_connection_command")).toHaveLength(0);
    ready = true;
    await act(async () => fireEvent.click(screen.getByText("测试连接")));
    await act(flush);
    expect(fake.callsOf("test_speech_cloud_connection_command")).toEqual([{ mode: "custom" }]);
    expect(screen.getByTestId("speech-message").textContent).toBe("火山 API 鉴权失败：HTTP 401 denied");
  });

  it("switches the method, clamps typed numbers and follows the model download live", async () => {
    const { fake, patches } = setup(
      { cloudProvider: "xfyun" },
      { update_sensevoice_model: { isReady: false, statusText: "正在下载 10%", downloadInProgress: true, directoryPath: "/m" }, cancel_sensevoice_model_download: { isReady: false, statusText: "已取消", downloadInProgress: false } },
    );
    await act(flush);
    expect(screen.getByText("模型尚未准备好")).toBeTruthy();
    expect(screen.getByText("下载并校验模型")).toBeTruthy();
    fireEvent.click(screen.getByText("云端模型－自备 API"));
    expect(patches[patches.length - 1]).toEqual({ transcriptionMode: "cloud", cloudRecognitionChoice: "xfyun", cloudFallbackToLocal: false });
    const interval = screen.getByLabelText("抽帧间隔（秒）");
    fireEvent.change(interval, { target: { value: "0.05" } });
    fireEvent.blur(interval);
    expect(patches[patches.length - 1]).toEqual({ ocrFrameIntervalSeconds: 0.2 });
    const timeout = screen.getByLabelText("云识别超时（秒）");
    fireEvent.change(timeout, { target: { value: "1801.4" } });
    fireEvent.blur(timeout);
    expect(patches[patches.length - 1]).toEqual({ cloudTimeoutSeconds: 1800 });
    await act(async () => fireEvent.click(screen.getByText("检查并更新")));
    await act(flush);
    expect((screen.getByText("检查并更新") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("取消更新")).toBeTruthy();
    act(() => fake.send("movuna-sensevoice-model-progress", { isReady: false, statusText: "正在下载 55%", downloadInProgress: true }));
    expect(screen.getByTestId("speech-model-status").textContent).toContain("正在下载 55%");
    act(() => fake.send("movuna-sensevoice-model-progress", { isReady: true, source: "", statusText: "模型已就绪", modelSizeBytes: 239_233_841, downloadInProgress: false, directoryPath: "/m" }));
    expect(screen.getByTestId("speech-model-status").textContent).toContain("正常（App 内置）");
    expect(screen.getByTestId("speech-model-status").textContent).toContain("239.2 MB");
    expect(screen.queryByText("下载并校验模型")).toBeNull();
    expect(screen.queryByText("取消更新")).toBeNull();
  });

  it("shows nothing as saved when the status request fails", async () => {
    setup({}, { get_cloud_credential_status: () => { throw "Movuna 本机安全凭据文件本次启动不可用"; } });
    await act(flush);
    expect(screen.getByText("App ID").textContent).not.toContain("（已保存）");
  });
});
