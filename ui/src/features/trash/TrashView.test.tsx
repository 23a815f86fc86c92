import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import type { AppState } from "../../bridge/generated/commands";
import { fakeBridge, makeLibraryState } from "../../testing/fakeBridge";
import { createRunner } from "../../shared/actionRunner";
import { TrashView } from "./TrashView";

function trashEntry(id: string, author: string, deletedAt: string) {
  return {
    id,
    link: `https://example.com/${id}`,
    authorNickname: author,
    sourcePlatform: "抖音",
    sequenceNumber: Number(id.slice(1)),
    deletedAt,
    createdAt: "",
    downloadedVideoPath: `/lib/视频下载与文稿/${id}.mp4`,
    customFieldValues: {},
    message: "已移入回收站",
  };
}

function mount(state: AppState) {
  const fake = fakeBridge({
    notify_action: null,
    purge_videos_from_trash: (args: unknown) => ({ ...state, statusText: `purged ${JSON.stringify(args)}` }),
    restore_videos_from_trash: (args: unknown) => ({ ...state, statusText: `restored ${JSON.stringify(args)}` }),
    restore_task_center_archived_records: (args: unknown) => ({ ...state, statusText: `archive ${JSON.stringify(args)}` }),
  });
  const statuses: string[] = [];
  const run = createRunner({ bridge: fake.bridge, setBusy: () => undefined, status: (t) => statuses.push(t), apply: () => undefined });
  render(
    <TrashView state={state} bridge={fake.bridge} busy={false} readOnly={false} run={run} status={(t) => statuses.push(t)} confirm={() => true} />,
  );
  return { fake, statuses };
}

afterEach(cleanup);

describe("trash tab", () => {
  const state = makeLibraryState({
    deletedTaskHistory: [trashEntry("t1", "旅行的猫", "1700000100"), trashEntry("t2", "做饭达人", "1700000300"), trashEntry("t3", "猫咪日记", "1700000200")],
    taskCenterArchivedRecords: [],
  });

  it("lists newest deletions first and narrows by search", async () => {
    mount(state);
    const ids = () => screen.getAllByTestId("trash-row").map((row) => row.getAttribute("data-id"));
    expect(ids()).toEqual(["t2", "t3", "t1"]);
    await userEvent.setup().type(screen.getByTestId("trash-search"), "猫");
    expect(ids()).toEqual(["t3", "t1"]);
  });

  it("deletes the chosen entries the chosen way, and 全部删除 only the shown ones", async () => {
    const user = userEvent.setup();
    const { fake } = mount(state);
    await user.click(screen.getByLabelText("选择 001"));
    await user.click(screen.getByText("删除选中"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("删除 1 条回收站记录")).toBeTruthy();
    await user.click(within(dialog).getByText("删除本地关联文件"));
    expect(fake.callsOf("purge_videos_from_trash")).toEqual([{ ids: ["t1"], deleteLocalFiles: true }]);

    await user.type(screen.getByTestId("trash-search"), "做饭");
    await user.click(screen.getByText("全部删除"));
    await user.click(within(screen.getByRole("dialog")).getByText("只删除记录"));
    expect(fake.callsOf("purge_videos_from_trash")[1]).toEqual({ ids: ["t2"], deleteLocalFiles: false });
  });

  it("asks for a choice before restoring nothing, then restores the selection", async () => {
    const user = userEvent.setup();
    const { fake, statuses } = mount(state);
    await act(async () => undefined);
    await user.click(screen.getAllByTestId("trash-row")[0]);
    await user.click(screen.getByText("恢复选中"));
    expect(fake.callsOf("restore_videos_from_trash")).toEqual([{ ids: ["t2"] }]);
    expect(statuses).toContain(`restored ${JSON.stringify({ ids: ["t2"] })}`);
  });

  it("全部恢复到任务中心 sends every archive record's id, since an empty list restores nothing", async () => {
    const archived = (id: string, title: string) => ({
      id,
      taskId: id,
      title,
      typeText: "视频下载",
      status: "failed",
      progress: null,
      message: "",
      updatedAt: "1700000000",
      archivedAt: "1700000500",
    });
    const withArchive = makeLibraryState({
      deletedTaskHistory: [],
      taskCenterArchivedRecords: [archived("a1", "旅行的猫"), archived("a2", "做饭达人")],
    });
    const user = userEvent.setup();
    const { fake } = mount(withArchive);
    await user.click(screen.getByText("全部恢复到任务中心"));
    expect(fake.callsOf("restore_task_center_archived_records")).toEqual([{ ids: ["a1", "a2"] }]);
  });

  it("asks for the whole state when shown: the deltas a window follows carry no archive", async () => {
    let reloads = 0;
    const fake = fakeBridge({ notify_action: null });
    const run = createRunner({ bridge: fake.bridge, setBusy: () => undefined, status: () => undefined, apply: () => undefined });
    const view = render(
      <TrashView state={state} bridge={fake.bridge} busy={false} readOnly={false} run={run} status={() => undefined} confirm={() => true}
        reload={async () => {
          reloads += 1;
        }} />,
    );
    await act(async () => undefined);
    expect(reloads).toBe(1);
    view.rerender(
      <TrashView state={{ ...state, statusText: "变了" }} bridge={fake.bridge} busy={false} readOnly={false} run={run} status={() => undefined}
        confirm={() => true} reload={async () => {
          reloads += 1;
        }} />,
    );
    expect(reloads).toBe(1);
  });
});
