import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../../bridge/context";
import { deferred, fakeBridge, flush, type Handler } from "../../testing/fakeBridge";
import { AiSettingsPane } from "./AiSettingsPane";
import { AiUsageChangedEvent } from "./aiSettingsLogic";

const zero = {
  requestCount: 0,
  promptTokens: 0,
  completionTokens: 0,
  totalTokens: 0,
  cacheHitTokens: 0,
  cacheMissTokens: 0,
  reasoningTokens: 0,
};

function snapshot(overrides: Record<string, unknown> = {}) {
  return {
    baseUrl: "https://api.deepseek.com",
    selectedModel: "deepseek-v4-flash",
    mode: "speed",
    privacyAcknowledged: false,
    prompts: {},
    customPresets: [],
    layouts: {},
    usage: {
      today: { ...zero, requestCount: 12345, promptTokens: 7, completionTokens: 8, totalTokens: 15 },
      recent30Days: { ...zero, requestCount: 20, totalTokens: 1500000, cacheHitTokens: 3, reasoningTokens: 4 },
      allTime: zero,
      lastUsedAt: "",
      lastModel: "",
      lastOperation: "",
    },
    apiKeySaved: false,
    ...overrides,
  };
}

async function renderPane(handlers: Record<string, Handler>) {
  const fake = fakeBridge(handlers);
  const setStatus = vi.fn();
  render(
    <BridgeProvider bridge={fake.bridge}>
      <AiSettingsPane
        settings={{} as never}
        update={() => undefined}
        state={null}
        setStatus={setStatus}
        runAction={async () => undefined}
      />
    </BridgeProvider>,
  );
  await act(flush);
  return { ...fake, setStatus };
}

const button = (name: string) => screen.getByRole("button", { name });

afterEach(cleanup);

describe("AiSettingsPane", () => {
  it("shows the usage of a request that ended in the main window and keeps unsaved edits", async () => {
    let stored = snapshot();
    const { send, callsOf } = await renderPane({ load_ai_assistant_state: () => stored });
    fireEvent.change(screen.getByRole("combobox", { name: "默认模式" }), { target: { value: "quality" } });
    stored = snapshot({ usage: { ...snapshot().usage, today: { ...zero, requestCount: 12346, totalTokens: 2015 } } });
    await act(async () => send(AiUsageChangedEvent, null));
    await act(flush);
    expect(callsOf("load_ai_assistant_state")).toHaveLength(2);
    const today = screen.getByLabelText("今日");
    expect(within(today).getByText("12,346")).toBeTruthy();
    expect(within(today).getByText("2,015")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "默认模式" }) as HTMLSelectElement).value).toBe("quality");
  });

  it("shows the loading line, then the stored settings and the usage cards", async () => {
    const load = deferred();
    const fake = fakeBridge({ load_ai_assistant_state: () => load.promise });
    render(
      <BridgeProvider bridge={fake.bridge}>
        <AiSettingsPane settings={{} as never} update={() => undefined} state={null} setStatus={() => undefined} runAction={async () => undefined} />
      </BridgeProvider>,
    );
    expect(screen.getByText("正在读取本机 AI 设置…")).toBeTruthy();
    await act(async () => load.resolve(snapshot()));
    const today = screen.getByLabelText("今日");
    expect(within(today).getByText("12,345")).toBeTruthy();
    expect(within(today).getByText("15")).toBeTruthy();
    expect(within(screen.getByLabelText("近 30 天本机累计")).getByText("1,500,000")).toBeTruthy();
    expect(screen.getByText("点击“刷新用量”读取")).toBeTruthy();
    expect(screen.getByText("尚未测试 DeepSeek 连接")).toBeTruthy();
    expect(screen.getByPlaceholderText("sk-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "清除 Key" })).toBeNull();
  });

  it("shows the load failure", async () => {
    await renderPane({
      load_ai_assistant_state: () => {
        throw "AI 状态锁已损坏";
      },
    });
    expect(screen.getByText("AI 状态锁已损坏")).toBeTruthy();
  });

  it("disables the queries without a key and enables them once one is typed", async () => {
    await renderPane({ load_ai_assistant_state: snapshot() });
    expect((button("测试连接") as HTMLButtonElement).disabled).toBe(true);
    expect((button("刷新用量") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("DeepSeek API Key"), { target: { value: "sk-new" } });
    expect((button("测试连接") as HTMLButtonElement).disabled).toBe(false);
    expect((button("刷新用量") as HTMLButtonElement).disabled).toBe(false);
  });

  it("tests the connection: key, then preferences, then models and balance; the key field empties", async () => {
    const saved = snapshot({ apiKeySaved: true, selectedModel: "deepseek-v4-flash", mode: "speed" });
    const fake = await renderPane({
      load_ai_assistant_state: snapshot(),
      save_deepseek_api_key: saved,
      save_ai_assistant_preferences: (args: unknown) => ({
        ...saved,
        ...(args as { request: object }).request,
      }),
      get_deepseek_models: ["deepseek-v4-flash", "deepseek-chat-x"],
      get_deepseek_balance: { isAvailable: true, balances: [{ currency: "CNY", totalBalance: "9.50", grantedBalance: "", toppedUpBalance: "" }] },
    });
    fireEvent.change(screen.getByRole("combobox", { name: "默认模式" }), { target: { value: "quality" } });
    fireEvent.change(screen.getByLabelText("DeepSeek API Key"), { target: { value: " sk-typed " } });
    await act(async () => {
      fireEvent.click(button("测试连接"));
      await flush();
    });
    expect(fake.calls.map(([name]) => name)).toEqual([
      "load_ai_assistant_state",
      "save_deepseek_api_key",
      "save_ai_assistant_preferences",
      "get_deepseek_models",
      "get_deepseek_balance",
    ]);
    expect(fake.callsOf("save_deepseek_api_key")).toEqual([{ apiKey: " sk-typed " }]);
    expect(fake.callsOf("save_ai_assistant_preferences")).toEqual([
      {
        request: {
          baseUrl: "https://api.deepseek.com",
          selectedModel: "deepseek-v4-flash",
          mode: "quality",
          privacyAcknowledged: false,
          prompts: {},
          customPresets: [],
        },
      },
    ]);
    expect(screen.getByText("连接成功，模型 deepseek-v4-flash 可用")).toBeTruthy();
    expect(screen.getByText("9.50 CNY")).toBeTruthy();
    expect(screen.getByText("当前可正常调用")).toBeTruthy();
    expect(screen.getByText("官方余额已刷新")).toBeTruthy();
    expect((screen.getByLabelText("DeepSeek API Key") as HTMLInputElement).value).toBe("");
    expect(screen.getByPlaceholderText("已安全保存；输入新 Key 可替换")).toBeTruthy();
    expect(screen.getByRole("option", { name: "快速模型 · deepseek-chat-x" })).toBeTruthy();
  });

  it("reports a missing model, an empty balance list and a failed test", async () => {
    const stored = snapshot({ apiKeySaved: true, selectedModel: "deepseek-v4-pro" });
    let modelsAnswer: unknown = ["deepseek-v4-flash"];
    await renderPane({
      load_ai_assistant_state: stored,
      save_ai_assistant_preferences: stored,
      get_deepseek_models: () => {
        if (typeof modelsAnswer === "string") throw modelsAnswer;
        return modelsAnswer;
      },
      get_deepseek_balance: { isAvailable: false, balances: [] },
    });
    await act(async () => {
      fireEvent.click(button("测试连接"));
      await flush();
    });
    expect(screen.getByText("连接成功，但未找到所选模型 deepseek-v4-pro")).toBeTruthy();
    expect(screen.getByText("官方未返回余额")).toBeTruthy();
    expect(screen.getByText("当前余额不足")).toBeTruthy();
    expect(screen.getByText("DeepSeek 当前余额不足")).toBeTruthy();

    modelsAnswer = "DeepSeek API Key 无效。";
    await act(async () => {
      fireEvent.click(button("测试连接"));
      await flush();
    });
    expect(screen.getByRole("status").textContent).toBe("DeepSeek API Key 无效。");
    expect(screen.getByRole("status").className).toContain("ai-settings__status--error");
    expect(screen.getByRole("alert").textContent).toBe("DeepSeek API Key 无效。");
  });

  it("shows the busy label while testing", async () => {
    const models = deferred();
    const stored = snapshot({ apiKeySaved: true });
    await renderPane({
      load_ai_assistant_state: stored,
      save_ai_assistant_preferences: stored,
      get_deepseek_models: () => models.promise,
      get_deepseek_balance: { isAvailable: true, balances: [] },
    });
    await act(async () => {
      fireEvent.click(button("测试连接"));
      await flush();
    });
    expect((button("测试中…") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("正在连接 DeepSeek…")).toBeTruthy();
    await act(async () => {
      models.resolve(["deepseek-v4-flash"]);
      await flush();
    });
    expect(button("测试连接")).toBeTruthy();
  });

  it("refreshes the usage, and on failure still reloads the local figures", async () => {
    const stored = snapshot({ apiKeySaved: true });
    const later = snapshot({ apiKeySaved: true, usage: { ...stored.usage, today: { ...zero, requestCount: 3 } } });
    let balanceAnswer: unknown = { isAvailable: true, balances: [] };
    let loads = 0;
    const fake = await renderPane({
      load_ai_assistant_state: () => (++loads > 1 ? later : stored),
      save_ai_assistant_preferences: stored,
      get_deepseek_balance: () => {
        if (typeof balanceAnswer === "string") throw balanceAnswer;
        return balanceAnswer;
      },
    });
    await act(async () => {
      fireEvent.click(button("刷新用量"));
      await flush();
    });
    expect(screen.getByText("官方余额已刷新；调用和 Token 为 Movuna 本机真实累计")).toBeTruthy();
    expect(within(screen.getByLabelText("今日")).getAllByText("3").length).toBe(1);

    balanceAnswer = "连接 DeepSeek 超时，请检查网络后重试";
    await act(async () => {
      fireEvent.click(button("刷新用量"));
      await flush();
    });
    expect(screen.getByText("连接 DeepSeek 超时，请检查网络后重试；本机调用统计仍可查看")).toBeTruthy();
    expect(fake.callsOf("load_ai_assistant_state").length).toBe(4);
  });

  it("saves, clears the key and opens the key page", async () => {
    const stored = snapshot({ apiKeySaved: true });
    const fake = await renderPane({
      load_ai_assistant_state: stored,
      save_ai_assistant_preferences: (args: unknown) => ({ ...stored, ...(args as { request: object }).request }),
      save_deepseek_api_key: snapshot({ apiKeySaved: false }),
      open_external_link: null,
    });
    fireEvent.click(screen.getByText("高级设置"));
    fireEvent.change(screen.getByLabelText("Base URL"), { target: { value: "http://127.0.0.1:9" } });
    await act(async () => {
      fireEvent.click(button("保存配置"));
      await flush();
    });
    expect((fake.callsOf("save_ai_assistant_preferences")[0] as { request: { baseUrl: string } }).request.baseUrl).toBe(
      "http://127.0.0.1:9",
    );
    expect(fake.setStatus).toHaveBeenCalledWith("AI 文稿助手设置已保存");
    await act(async () => {
      fireEvent.click(button("清除 Key"));
      await flush();
    });
    expect(fake.callsOf("save_deepseek_api_key")).toEqual([{ apiKey: "" }]);
    expect(screen.getByText("尚未配置 DeepSeek API Key")).toBeTruthy();
    expect(fake.setStatus).toHaveBeenCalledWith("DeepSeek API Key 已从本机安全凭据文件清除");
    expect(screen.queryByRole("button", { name: "清除 Key" })).toBeNull();
    fireEvent.click(button("获取 API"));
    expect(fake.callsOf("open_external_link")).toEqual([{ target: "https://platform.deepseek.com/api_keys" }]);
  });

  it("shows a refused save in the error line", async () => {
    await renderPane({
      load_ai_assistant_state: snapshot(),
      save_ai_assistant_preferences: () => {
        throw "DeepSeek Base URL 必须使用 HTTPS（本机地址除外）";
      },
    });
    await act(async () => {
      fireEvent.click(button("保存配置"));
      await flush();
    });
    expect(screen.getByRole("alert").textContent).toBe("DeepSeek Base URL 必须使用 HTTPS（本机地址除外）");
  });
});
