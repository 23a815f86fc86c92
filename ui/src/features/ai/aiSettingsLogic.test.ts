// @vitest-environment node
import { describe, expect, it } from "vitest";
import { balanceText, connectionResult, connectionTone, formatCount, modelChoices, modelLabel } from "./aiSettingsLogic";

describe("aiSettingsLogic", () => {
  it("lists the default models, then the read ids, without repeats", () => {
    expect(modelChoices(["deepseek-v4-pro", "deepseek-x"], "deepseek-v4-flash")).toEqual([
      "deepseek-v4-flash",
      "deepseek-v4-pro",
      "deepseek-x",
    ]);
    expect(modelChoices([], "own-model")).toEqual(["deepseek-v4-flash", "deepseek-v4-pro", "own-model"]);
  });

  it("labels and texts", () => {
    const rows: Array<[string, string]> = [
      [modelLabel("deepseek-v4-pro"), "质量模型 · deepseek-v4-pro"],
      [modelLabel("deepseek-v4-flash"), "快速模型 · deepseek-v4-flash"],
      [balanceText(null), "点击“刷新用量”读取"],
      [balanceText({ isAvailable: true, balances: [] }), "官方未返回余额"],
      [
        balanceText({
          isAvailable: true,
          balances: [
            { currency: "CNY", totalBalance: "12.50" },
            { currency: "USD", totalBalance: "1.00" },
          ],
        }),
        "12.50 CNY · 1.00 USD",
      ],
      [connectionResult(["a", "b"], "b"), "连接成功，模型 b 可用"],
      [connectionResult(["a"], "b"), "连接成功，但未找到所选模型 b"],
      [formatCount(1234567), "1,234,567"],
    ];
    for (const [got, want] of rows) expect(got).toBe(want);
    expect(connectionTone("连接成功，模型 x 可用")).toBe("success");
    expect(connectionTone("DeepSeek API Key 无效。")).toBe("error");
    expect(connectionTone("网络连接失败，请检查网络后重试。")).toBe("error");
    expect(connectionTone("尚未测试 DeepSeek 连接")).toBe("plain");
  });
});
