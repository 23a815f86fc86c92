// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fakeBridge, makeState } from "../testing/fakeBridge";
import { createRunner, DuplicateFieldText } from "./actionRunner";

function runnerWith(handlers: Record<string, unknown>) {
  const fake = fakeBridge({ notify_action: null, ...handlers });
  const lines: string[] = [];
  const busy: boolean[] = [];
  const applied: unknown[] = [];
  const run = createRunner({
    bridge: fake.bridge,
    setBusy: (value) => busy.push(value),
    status: (text) => lines.push(text),
    apply: (state) => applied.push(state),
  });
  return { run, lines, busy, applied, fake };
}

describe("action runner", () => {
  const rows: Array<{ name: string; answer: () => unknown; expected: string[]; applied: number }> = [
    { name: "the state's status text", answer: () => makeState({ statusText: "已创建视频库：甲库" }), expected: ["新建视频库...", "已创建视频库：甲库"], applied: 1 },
    { name: "an empty status text", answer: () => makeState({ statusText: "  " }), expected: ["新建视频库...", "新建视频库完成"], applied: 1 },
    { name: "a call that answers nothing", answer: () => null, expected: ["新建视频库...", "新建视频库完成"], applied: 0 },
    {
      name: "a refusal as worded",
      answer: () => {
        throw "该功能尚未完成：import_local_videos";
      },
      expected: ["新建视频库...", "该功能尚未完成：import_local_videos"],
      applied: 0,
    },
    {
      name: "a duplicate field explained",
      answer: () => {
        throw "duplicate field `videos` at line 1 column 9";
      },
      expected: ["新建视频库...", `${DuplicateFieldText}\n\n原始错误：duplicate field \`videos\` at line 1 column 9`],
      applied: 0,
    },
  ];
  for (const row of rows) {
    it(`shows ${row.name}`, async () => {
      const { run, lines, busy, applied, fake } = runnerWith({});
      await run("新建视频库", async () => row.answer());
      expect(lines).toEqual(row.expected);
      expect(busy).toEqual([true, false]);
      expect(applied).toHaveLength(row.applied);
      expect(fake.callsOf("notify_action")).toEqual([{ action: "新建视频库" }]);
    });
  }

  it("stays busy until the last of two overlapping actions ends", async () => {
    const { run, busy } = runnerWith({});
    let endFirst: () => void = () => undefined;
    let endSecond: () => void = () => undefined;
    const first = run("导入表格", () => new Promise<null>((resolve) => (endFirst = () => resolve(null))));
    const second = run("导出表格", () => new Promise<null>((resolve) => (endSecond = () => resolve(null))));
    await new Promise((resolve) => setTimeout(resolve, 0));
    endFirst();
    await first;
    expect(busy[busy.length - 1]).toBe(true);
    endSecond();
    await second;
    expect(busy[busy.length - 1]).toBe(false);
    expect(busy.filter((value) => !value)).toHaveLength(1);
  });

  it.each([
    ["the background text left in the state", "暂时无法检查更新，Movuna 其他功能可正常使用", "导出完成"],
    ["its own text, even when an answer said the same before", "视频字段已保存", "视频字段已保存"],
  ])("words the outcome itself when the answer carries %s", async (_name, answerText, shown) => {
    const fake = fakeBridge({ notify_action: null });
    const lines: string[] = [];
    const run = createRunner({
      bridge: fake.bridge,
      setBusy: () => undefined,
      status: (text) => lines.push(text),
      apply: () => undefined,
      backgroundStatus: () => "暂时无法检查更新，Movuna 其他功能可正常使用",
    });
    await run("导出", async () => makeState({ statusText: answerText }));
    expect(lines).toEqual(["导出...", shown]);
  });

  it("passes a failure on when asked, after showing it", async () => {
    const { run, lines } = runnerWith({});
    await expect(run("保存", async () => Promise.reject("磁盘已满"), { rethrow: true })).rejects.toBe("磁盘已满");
    expect(lines.slice(-1)[0]).toBe("磁盘已满");
  });

  it("goes on when notify_action itself fails", async () => {
    const { run, lines } = runnerWith({ notify_action: () => Promise.reject("x") });
    await run("保存", async () => null);
    expect(lines).toEqual(["保存...", "保存完成"]);
  });
});
