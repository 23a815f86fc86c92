import { describe, expect, it, vi } from "vitest";
import { activeCueIndex, clockText, createDebouncedSaver, normalizeCues, parseSrt, serializeSrt, type SubtitleDocument } from "./srtModel";
import { SubtitleSession } from "./subtitleSession";

function deferredSave() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const doc = (text: string, revision = 0): SubtitleDocument => ({ cues: [{ id: "c", startTime: 1, endTime: 2, text }], session: { videoId: "v", revision } });

describe("front-end SRT parse and serialise", () => {
  it("reads messy text into sorted, lengthened cues", () => {
    const cues = parseSrt("\r\n2\r\n00:00:05,000 --> 00:00:05,000\r\n后\r\n\r\n00:00:01.5 --> 00:00:03\r\n前\r\n二行\r\n\r\n3\r\n00:00:07,000 --> 00:00:08,000\r\n\r\n");
    expect(cues.map((c) => [c.startTime, c.endTime, c.text])).toEqual([
      [1.5, 3, "前\n二行"],
      [5, 5.2, "后"],
    ]);
    expect(cues[1].id).toBe("cue-1-5000-5200");
  });

  it.each([
    ["no timing line", "1\n字\n", "SRT 时间格式无效：1\n字"],
    ["three arrows", "00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\n字", "SRT 时间格式无效：00:00:01,000 --> 00:00:02,000 --> 00:00:03,000"],
    ["two parts", "00:01,000 --> 00:00:02,000\n字", "SRT 时间格式无效：00:01,000 --> 00:00:02,000"],
  ])("refuses %s", (_name, text, message) => {
    expect(() => parseSrt(text)).toThrow(message);
  });

  it("reads every timing form exactly as the general rule does", () => {
    // The general rule: three ":" parts, "," read as ".", each part a JavaScript number.
    const general = (side: string) => {
      const [h, m, s] = side.trim().split(":").map((part, i) => (part === "" ? 0 : Number(i === 2 ? part.replace(",", ".") : part)));
      return h * 3600 + m * 60 + s;
    };
    const sides = ["00:00:01,001", "00:00:01.5", " 01:02:03,04 ", "1:2:3,456", "00:00:07", "00:00:01,0001", "\t00:00:02,300",
      "123:59:59,999", "00:00:03,", "::5,5", "00:00:00,000"];
    let seed = 7;
    for (let i = 0; i < 2000; i += 1) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      const ms = seed % 36_000_000;
      const digits = 1 + (seed % 3);
      const fraction = String(ms % 1000).padStart(3, "0").slice(0, digits);
      sides.push(`${Math.floor(ms / 3_600_000)}:${Math.floor(ms / 60_000) % 60}:${String(Math.floor(ms / 1000) % 60).padStart(2, "0")},${fraction}`);
    }
    for (const side of sides) {
      const expected = general(side);
      const cues = parseSrt(`${side} --> 999:00:00,000\n字\n`);
      expect([side, cues[0].startTime]).toEqual([side, Math.max(0, expected)]);
    }
  });

  it.each([
    // The start is raised to 0 and the end then lengthened to the minimum; the id keeps the read times.
    ["a negative start", "00:00:-01,000 --> 00:00:00,100\n字\n", [0, 0.2, "cue-1-0-100"]],
    ["a negative start with a later end", "00:00:-01,000 --> 00:00:03,000\n字\n", [0, 3, "cue-1-0-3000"]],
    // A minus on zero hours is -0 hours: the time stays one second.
    ["a minus on zero hours", "-00:00:01,000 --> 00:00:00,100\n字\n", [1, 1.2, "cue-1-1000-1200"]],
  ])("ends its reading with the normalisation (%s)", (_name, text, expected) => {
    const cues = parseSrt(text);
    expect(cues.map((c) => [c.startTime, c.endTime, c.id])).toEqual([expected]);
    expect(normalizeCues(cues)).toEqual(cues);
  });

  it("keeps a block together across a line of spaces, which the back end splits", () => {
    expect(parseSrt("1\n00:00:01,000 --> 00:00:02,000\n上\n   \n下\n").map((c) => c.text)).toEqual(["上\n   \n下"]);
  });

  it("writes numbered LF blocks with rounded stamps and reads its own output back", () => {
    const text = serializeSrt(normalizeCues([
      { text: "二", startTime: 3661.0005, endTime: 3662 },
      { text: "一", startTime: -1, endTime: Number.NaN },
    ]));
    expect(text).toBe("1\n00:00:00,000 --> 00:00:00,200\n一\n\n2\n01:01:01,001 --> 01:01:02,000\n二\n");
    expect(serializeSrt(parseSrt(text))).toBe(text);
    expect(serializeSrt([])).toBe("");
  });

  it.each([
    ["out of order", [{ id: "b", text: "二", startTime: 5, endTime: 6 }, { id: "a", text: "一", startTime: 1, endTime: 2 }]],
    ["same start, ends reversed", [{ id: "b", text: "长", startTime: 1, endTime: 9 }, { id: "a", text: "短", startTime: 1, endTime: 2 }]],
    ["negative start", [{ id: "a", text: "一", startTime: -3, endTime: 2 }]],
    ["end before start", [{ id: "a", text: "一", startTime: 4, endTime: 1 }]],
    ["end too close", [{ id: "a", text: "一", startTime: 4, endTime: 4.1 }]],
    ["not a number", [{ id: "a", text: "一", startTime: Number.NaN, endTime: Number.POSITIVE_INFINITY }]],
  ])("writes cues not yet normalised (%s) as their normalised form", (_name, cues) => {
    expect(serializeSrt(cues)).toBe(serializeSrt(normalizeCues(cues)));
    expect(parseSrt(serializeSrt(cues)).map((c) => c.text)).toEqual(normalizeCues(cues).map((c) => c.text));
  });

  it("parses every text the back end writes", () => {
    // The back end's normalised form: numbered, LF, comma milliseconds, hours of two or more digits.
    const backEnd = "1\n00:00:00,000 --> 00:00:00,200\n a \n\n2\n123:00:00,000 --> 123:00:01,500\n多\n行\n";
    expect(parseSrt(backEnd).map((c) => [c.startTime, c.endTime, c.text])).toEqual([
      [0, 0.2, "a"],
      [442800, 442801.5, "多\n行"],
    ]);
  });
});

describe("active cue search", () => {
  const cues = parseSrt("00:00:01,000 --> 00:00:02,000\n一\n\n00:00:03,000 --> 00:00:04,000\n二\n\n00:00:04,500 --> 00:00:06,000\n三\n");
  it.each([
    [0.5, -1],
    [1, 0],
    [2, 0],
    [2.5, -1],
    [3.5, 1],
    [6, 2],
    [7, -1],
    [Number.NaN, -1],
    [Number.POSITIVE_INFINITY, -1],
  ])("at %s s finds %s", (t, index) => {
    expect(activeCueIndex(cues, t)).toBe(index);
  });
});

describe("clock text", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3600, "01:00:00"],
    [7322, "02:02:02"],
    [-1, "00:00"],
    [Number.NaN, "00:00"],
  ])("%s s shows %s", (t, text) => expect(clockText(t)).toBe(text));
});

describe("debounced saver", () => {
  it("saves the last copy once after the pause, in order, and retries a failed copy on flush", async () => {
    vi.useFakeTimers();
    try {
      const saved: string[] = [];
      let fail = true;
      const saver = createDebouncedSaver(async (d) => {
        if (fail) {
          fail = false;
          throw "磁盘已满";
        }
        saved.push(d.cues[0].text);
      }, 450);
      saver.schedule(doc("a"));
      saver.schedule(doc("ab"));
      await vi.advanceTimersByTimeAsync(449);
      expect(saved).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(saver.hasPendingSave()).toBe(true); // the failed copy is pending again
      await saver.flush();
      expect(saved).toEqual(["ab"]);
      expect(saver.hasPendingSave()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps a newer copy instead of the failed older one, and runs saves one at a time", async () => {
    const order: string[] = [];
    let release: () => void = () => undefined;
    const saver = createDebouncedSaver(
      (d) =>
        new Promise<void>((resolve, reject) => {
          order.push(`start ${d.cues[0].text}`);
          if (d.cues[0].text === "1") release = () => reject("失败");
          else resolve();
        }),
      10_000,
    );
    saver.schedule(doc("1"));
    const first = saver.flush();
    saver.schedule(doc("2"));
    const second = saver.flush();
    await vi.waitFor(() => expect(order).toEqual(["start 1"]));
    release();
    await expect(first).rejects.toBe("失败");
    await second;
    expect(order).toEqual(["start 1", "start 2"]);
    expect(saver.hasPendingSave()).toBe(false);
  });

  it("a flush during a failing save fails with it, and the failed copy waits for the next flush", async () => {
    const attempts: string[] = [];
    const answers = [deferredSave(), deferredSave()];
    const saver = createDebouncedSaver((d) => {
      attempts.push(d.cues[0].text);
      return answers[attempts.length - 1].promise;
    }, 10);
    saver.schedule(doc("草稿"));
    await vi.waitFor(() => expect(attempts).toEqual(["草稿"])); // the timer sent it
    const flushed = saver.flush();
    answers[0].reject("磁盘已满");
    await expect(flushed).rejects.toBe("磁盘已满");
    expect(saver.hasPendingSave()).toBe(true);
    const retried = saver.flush();
    answers[1].resolve();
    await retried;
    expect([attempts, saver.hasPendingSave()]).toEqual([["草稿", "草稿"], false]);
  });

  it("a flush during a failing save that a cancel dropped has nothing left to save", async () => {
    const answer = deferredSave();
    const saver = createDebouncedSaver(() => answer.promise, 10);
    saver.schedule(doc("x"));
    const first = saver.flush();
    saver.cancel();
    const second = saver.flush();
    answer.reject("失败");
    await expect(first).rejects.toBe("失败");
    await second;
    expect(saver.hasPendingSave()).toBe(false);
  });

  it("cancel drops the pending copy", async () => {
    const save = vi.fn(async () => undefined);
    const saver = createDebouncedSaver(save, 10);
    saver.schedule(doc("x"));
    saver.cancel();
    await saver.flush();
    expect(save).not.toHaveBeenCalled();
  });
});

describe("subtitle session generations and revisions", () => {
  const three = "1\n00:00:01,000 --> 00:00:02,000\n一\n";
  const host = () => {
    const saves: Array<{ resolve: (v: { srtText: string; path: string }) => void; reject: (e: unknown) => void; text: string }> = [];
    const loads = new Map<string, (v: { srtText: string; path: string }) => void>();
    const announced: string[] = [];
    const messages: string[] = [];
    const session = new SubtitleSession({
      load: (id) => new Promise((resolve) => loads.set(id, resolve)),
      save: (_id, text) => new Promise((resolve, reject) => saves.push({ resolve, reject, text })),
      announce: (p) => announced.push(p.srtText),
      onChange: () => undefined,
      onMessage: (t) => messages.push(t),
      delayMs: 10_000,
    });
    return { session, saves, loads, announced, messages };
  };

  it("a late load for an earlier video never replaces the current document", async () => {
    const h = host();
    const first = h.session.switchTo("a", false);
    await vi.waitFor(() => expect(h.loads.has("a")).toBe(true));
    const second = h.session.switchTo("b", false);
    await vi.waitFor(() => expect(h.loads.has("b")).toBe(true));
    h.loads.get("b")!({ srtText: three, path: "" });
    await second;
    h.loads.get("a")!({ srtText: "1\n00:00:05,000 --> 00:00:06,000\n旧\n", path: "" });
    await first;
    expect(h.session.current.doc.cues.map((c) => c.text)).toEqual(["一"]);
    expect(h.session.current.doc.session.videoId).toBe("b");
  });

  it("a switch waits for the pending save and is refused when it fails, keeping the draft", async () => {
    const h = host();
    const loading = h.session.switchTo("a", false);
    await vi.waitFor(() => expect(h.loads.has("a")).toBe(true));
    h.loads.get("a")!({ srtText: three, path: "" });
    await loading;
    h.session.change({ ...h.session.current.doc, cues: [{ ...h.session.current.doc.cues[0], text: "改" }] });
    const switching = h.session.switchTo("b", false);
    await vi.waitFor(() => expect(h.saves).toHaveLength(1));
    h.saves[0].reject("磁盘已满");
    expect(await switching).toBe(false);
    expect(h.messages).toContain("切换视频前保存 SRT 字幕失败，未保存草稿已保留：磁盘已满");
    expect(h.session.videoId).toBe("a");
    expect(h.session.current.saveState).toBe("error");
    expect(h.session.current.doc.cues[0].text).toBe("改");
    expect(h.session.hasPendingSave()).toBe(true);
  });

  it("the other window's save drops the pending save, and an older revision's answer no longer replaces the document", async () => {
    const h = host();
    const loading = h.session.switchTo("a", false);
    await vi.waitFor(() => expect(h.loads.has("a")).toBe(true));
    h.loads.get("a")!({ srtText: three, path: "" });
    await loading;
    h.session.change({ ...h.session.current.doc, cues: [{ ...h.session.current.doc.cues[0], text: "本窗" }] });
    const saving = h.session.commit();
    await vi.waitFor(() => expect(h.saves).toHaveLength(1));
    h.session.receiveSaved({ videoId: "a", path: "/a.srt", srtText: "1\n00:00:01,000 --> 00:00:02,000\n主窗口\n" });
    h.saves[0].resolve({ srtText: "1\n00:00:01,000 --> 00:00:02,000\n本窗\n", path: "/a.srt" });
    await saving;
    expect(h.session.current.doc.cues[0].text).toBe("主窗口");
    expect(h.announced).toEqual(["1\n00:00:01,000 --> 00:00:02,000\n本窗\n"]);
    h.session.receiveSaved({ videoId: "other", path: "", srtText: "" });
    expect(h.session.current.doc.cues[0].text).toBe("主窗口");
  });

  it("sends nothing when read only", async () => {
    const h = host();
    const loading = h.session.switchTo("a", true);
    await vi.waitFor(() => expect(h.loads.has("a")).toBe(true));
    h.loads.get("a")!({ srtText: three, path: "" });
    await loading;
    h.session.change({ ...h.session.current.doc, cues: [] });
    await h.session.commit();
    expect(h.saves).toHaveLength(0);
    expect(h.session.current.doc.cues).toHaveLength(1);
  });
});
