// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { AppState } from "../../bridge/generated/commands";
import { deferred, fakeBridge, makeLibraryState } from "../../testing/fakeBridge";
import type { Bridge } from "../../bridge/bridge";
import { createSettingsPatchChain, SavedMembers, type SavedAnswer } from "./settingsPatches";

function chainWith(handler: (args: unknown) => unknown) {
  const fake = fakeBridge({
    update_settings_patch: handler,
    load_app_state: () => makeLibraryState({ statusText: "重新读取" }),
  });
  const applied: AppState[] = [];
  let holds = 0;
  let mostHolds = 0;
  const chain = createSettingsPatchChain({
    bridge: fake.bridge,
    apply: (state) => applied.push(state),
    applySaved: (answer) => applied.push({ ...answer, videos: [] }),
    holdSettings: () => {
      holds += 1;
      mostHolds = Math.max(mostHolds, holds);
      return () => {
        holds -= 1;
      };
    },
    databasePath: () => "/data/甲库/甲库.mvlb",
  });
  return { chain, fake, applied, holds: () => holds, mostHolds: () => mostHolds };
}

describe("settings patch chain", () => {
  it("sends patches one after another and applies only the newest answer", async () => {
    const answers = [deferred(), deferred()];
    let sent = 0;
    const c = chainWith(() => answers[sent++].promise);
    const first = c.chain.patch({ workspaceContentLayoutMode: "horizontal" });
    const second = c.chain.patch({ workspaceContentLayoutMode: "vertical" });
    await Promise.resolve();
    expect(sent).toBe(1);
    answers[0].resolve(makeLibraryState({ statusText: "第一次" }));
    expect(await first).toEqual({ ok: true });
    expect(sent).toBe(2);
    answers[1].resolve(makeLibraryState({ statusText: "第二次" }));
    expect(await second).toEqual({ ok: true });
    expect(c.applied.map((s) => s.statusText)).toEqual(["第二次"]);
    expect(c.fake.callsOf("update_settings_patch")).toEqual([
      { patch: { workspaceContentLayoutMode: "horizontal" }, expectedDatabasePath: "/data/甲库/甲库.mvlb" },
      { patch: { workspaceContentLayoutMode: "vertical" }, expectedDatabasePath: "/data/甲库/甲库.mvlb" },
    ]);
    expect(c.mostHolds()).toBe(2);
    expect(c.holds()).toBe(0);
  });

  it("reloads the state when a patch fails", async () => {
    const c = chainWith(() => Promise.reject("设置保存失败：磁盘已满"));
    expect(await c.chain.patch({ mainSidebarCollapsed: true })).toEqual({ ok: false, error: "设置保存失败：磁盘已满" });
    expect(c.fake.callsOf("load_app_state")).toEqual([{}]);
    expect(c.applied.map((s) => s.statusText)).toEqual(["重新读取"]);
    expect(c.holds()).toBe(0);
  });

  it("settles after every patch sent so far", async () => {
    const answer = deferred();
    const c = chainWith(() => answer.promise);
    void c.chain.patch({ a: 1 });
    let settled = false;
    const waiting = c.chain.settled().then(() => {
      settled = true;
    });
    await Promise.resolve();
    expect(settled).toBe(false);
    answer.resolve(makeLibraryState());
    await waiting;
    expect(settled).toBe(true);
  });

  it("reads a patch's answer without the records and hands the rest on", async () => {
    // A sort saved at 10,000 records must not fetch, parse and compare every record again.
    const whole = makeLibraryState({ statusText: "设置已保存", videos: [{ id: "v1", title: "作品一" }] });
    const named: Array<readonly string[] | undefined> = [];
    const bridge: Bridge = {
      invoke: (async (_name: string, _args: unknown, options?: { members?: readonly string[] }) => {
        named.push(options?.members);
        // The bridge answers with the members named, or whole when the answer was small.
        return whole;
      }) as Bridge["invoke"],
      listen: () => () => undefined,
      emit: async () => undefined,
    };
    const saved: SavedAnswer[] = [];
    const chain = createSettingsPatchChain({
      bridge,
      apply: () => {
        throw new Error("a patch's answer is not a whole state");
      },
      applySaved: (answer) => saved.push(answer),
      holdSettings: () => () => undefined,
      databasePath: () => undefined,
    });
    expect(await chain.patch({ completedSortMode: "likeCount" })).toEqual({ ok: true });
    const { videos, ...rest } = whole;
    expect(videos.length).toBeGreaterThan(0);
    expect(named).toEqual([SavedMembers]);
    expect(SavedMembers).toContain("settings");
    expect(SavedMembers).not.toContain("videos");
    expect(saved).toEqual([rest]);
  });
});

